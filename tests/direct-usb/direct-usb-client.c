/* A plain libusb program, run by the tests as a child process with the direct transport's stand-in
 * for libusb preloaded, as any program under swarmsim --transport direct runs. It opens the first
 * base station, claims interface 0 and plays a script of transfers, one line of standard output each.
 *
 * Usage: direct-usb-client SCRIPT TIMEOUT_MS
 *   SCRIPT, one letter a step:
 *     o  bulk OUT of 64 bytes, byte i = n + i for the n-th OUT (from 0): "out RESULT MS"
 *     i  bulk IN of 64 bytes: "in RESULT MS HEX..." (the reply's bytes when it succeeded)
 *     s  sleep 2.5 s
 *     f  fork: the child plays the rest of the script on the same handle, prefixing its lines with
 *        "child ", then the parent plays it too once the child has ended
 *     u  OUT and IN until one fails: "failed RESULT MS", after "ready" on standard error
 *     h  hold: "held" on standard error, then sleep until killed
 *     n  the calls that need no device (an option, a capability, an error's text): "no device RESULT"
 *     c  the device's configuration descriptor, a call the stand-in does not serve: "config RESULT"
 *   RESULT is libusb_error_name's (LIBUSB_SUCCESS for 0), MS the transfer's time in milliseconds on the
 * program's clock. Exit status: 0 the script ran; 1 usage; 2 libusb_init failed; 3 no device; 4 the claim
 * failed
 * ("claim RESULT" on standard output). */
#include <libusb.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { packetSize = 64 };

static double nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static const char *prefix = "";

static const char *resultName(int result) {
  return result == 0 ? "LIBUSB_SUCCESS" : libusb_error_name(result);
}
static unsigned outs = 0;

static int out(libusb_device_handle *handle, unsigned timeout) {
  unsigned char command[packetSize];
  for (unsigned i = 0; i < packetSize; ++i) command[i] = (unsigned char)(outs + i);
  ++outs;
  int moved = 0;
  const double start = nowMs();
  const int result = libusb_bulk_transfer(handle, 0x01, command, packetSize, &moved, timeout);
  printf("%sout %s %.0f\n", prefix, resultName(result), nowMs() - start);
  return result;
}

static int in(libusb_device_handle *handle, unsigned timeout) {
  unsigned char reply[packetSize] = {0};
  int moved = 0;
  const double start = nowMs();
  const int result = libusb_bulk_transfer(handle, 0x81, reply, packetSize, &moved, timeout);
  printf("%sin %s %.0f", prefix, resultName(result), nowMs() - start);
  for (int i = 0; result == 0 && i < moved; ++i) printf(" %02x", reply[i]);
  printf("\n");
  return result;
}

static void play(libusb_device_handle *handle, const char *script, unsigned timeout) {
  for (const char *step = script; *step != '\0'; ++step) {
    fflush(stdout);
    switch (*step) {
    case 'o':
      out(handle, timeout);
      break;
    case 'i':
      in(handle, timeout);
      break;
    case 's':
      usleep(2500000);
      break;
    case 'f': {
      const pid_t child = fork();
      if (child == 0) {
        prefix = "child ";
        play(handle, step + 1, timeout);
        fflush(stdout);
        _exit(0);
      }
      if (child > 0) waitpid(child, NULL, 0);
      break;
    }
    case 'u': {
      fputs("ready\n", stderr);
      for (;;) {
        unsigned char packet[packetSize] = {0};
        int moved = 0;
        const double start = nowMs();
        int result = libusb_bulk_transfer(handle, 0x01, packet, packetSize, &moved, timeout);
        if (result == 0) result = libusb_bulk_transfer(handle, 0x81, packet, packetSize, &moved, timeout);
        if (result != 0) {
          printf("%sfailed %s %.0f\n", prefix, resultName(result), nowMs() - start);
          break;
        }
      }
      break;
    }
    case 'h':
      fputs("held\n", stderr);
      for (;;) pause();
    case 'n': {
      const int option = libusb_set_option(NULL, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
      const int capable = libusb_has_capability(LIBUSB_CAP_HAS_CAPABILITY);
      const char *text = libusb_strerror(LIBUSB_ERROR_TIMEOUT);
      printf("%sno device %s %d %s\n", prefix, resultName(option), capable, text != NULL ? "text" : "none");
      break;
    }
    case 'c': {
      struct libusb_config_descriptor *config = NULL;
      const int result = libusb_get_config_descriptor(libusb_get_device(handle), 0, &config);
      printf("%sconfig %s\n", prefix, resultName(result));
      if (result == 0) libusb_free_config_descriptor(config);
      break;
    }
    default:
      break;
    }
  }
  fflush(stdout);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SCRIPT TIMEOUT_MS\n", argv[0]);
    return 1;
  }
  const unsigned timeout = (unsigned)strtoul(argv[2], NULL, 10);
  if (libusb_init(NULL) < 0) return 2;
  libusb_device_handle *handle = libusb_open_device_with_vid_pid(NULL, 0x1915, 0x0101);
  if (handle == NULL) return 3;
  const int claim = libusb_claim_interface(handle, 0);
  if (claim != 0) {
    printf("claim %s\n", resultName(claim));
    libusb_close(handle);
    return 4;
  }
  play(handle, argv[1], timeout);
  libusb_release_interface(handle, 0);
  libusb_close(handle);
  libusb_exit(NULL);
  return 0;
}
