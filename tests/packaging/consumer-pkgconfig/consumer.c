/* Registers one robot, lets the communication thread exchange packets with the base station for
 * a moment, and checks a few results that do not depend on any robot answering.
 * Usage: consumer ADDRESS. Exit status 0 when every check held. */
#include <swarmlink-lib.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  int address = atoi(argv[1]);
  startCommunication(&address, 1);
  const int registered = getIdFromAddress(address) == 0 && getIdFromAddress(address + 1) == -1;
  /* A registered robot that has not answered yet reads 0, an unknown one -1. */
  const int readings = getProximity(address, 0) == 0 && getProximity(address + 1, 0) == -1;
  /* No robot answers on a bare base station: the wait ends with its time-out. */
  const int waited = waitForUpdate(address, 300000);
  stopCommunication();
  printf("consumer: registered %d, readings %d, waitForUpdate %d\n", registered, readings, waited);
  return registered && readings && waited == 1 ? 0 : 1;
}
