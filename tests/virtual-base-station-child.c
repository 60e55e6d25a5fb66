/* A plain libusb program, run by the tests as a child process under umockdev's preload library, as
 * any program that drives the base station would run. It opens the base station, claims interface 0,
 * sends one 64-byte command whose byte i is SEED + i, receives one 64-byte reply and prints it on
 * standard output as 64 two-digit hex numbers separated by spaces.
 *
 * Usage: virtual-base-station-child SEED [RECEIVE_TIMEOUT_MS]
 * Exit status: 0 done; 1 usage; 2 libusb_init failed; 3 no device; 4 claim failed; 5 send failed;
 * 6 receive failed. "sent" goes to standard error once the command is out. */
#include <libusb.h>

#include <stdio.h>
#include <stdlib.h>

enum { packetSize = 64 };

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s SEED [RECEIVE_TIMEOUT_MS]\n", argv[0]);
    return 1;
  }
  const unsigned seed = (unsigned)strtoul(argv[1], NULL, 0);
  const unsigned receiveTimeout = argc > 2 ? (unsigned)strtoul(argv[2], NULL, 0) : 5000U;

  if (libusb_init(NULL) < 0) return 2;
  libusb_device_handle *handle = libusb_open_device_with_vid_pid(NULL, 0x1915, 0x0101);
  int status = 0;
  if (handle == NULL) {
    status = 3;
  } else if (libusb_claim_interface(handle, 0) < 0) {
    status = 4;
  } else {
    unsigned char command[packetSize];
    unsigned char reply[packetSize] = {0};
    for (unsigned i = 0; i < packetSize; ++i) command[i] = (unsigned char)(seed + i);
    int moved = 0;
    if (libusb_bulk_transfer(handle, 0x01, command, packetSize, &moved, 5000) < 0 || moved != packetSize) {
      status = 5;
    } else {
      fputs("sent\n", stderr);
      fflush(stderr);
      moved = 0;
      if (libusb_bulk_transfer(handle, 0x81, reply, packetSize, &moved, receiveTimeout) < 0 ||
          moved != packetSize) {
        status = 6;
      } else {
        for (int i = 0; i < packetSize; ++i) printf(i == 0 ? "%02x" : " %02x", reply[i]);
        printf("\n");
      }
    }
    libusb_release_interface(handle, 0);
  }
  if (handle != NULL) libusb_close(handle);
  libusb_exit(NULL);
  return status;
}
