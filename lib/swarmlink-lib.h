/*
 * libswarmlink: drive a swarm of up to 100 two-wheeled robots through a USB radio base station.
 *
 * Overview
 * --------
 * The application registers the radio addresses of its robots, then writes commands (wheel
 * speeds, colours, small LEDs, behaviour flags) and reads sensor values through plain calls that
 * take a robot's radio address. A background communication thread exchanges one 64-byte packet
 * with the base station every 4 ms or a little more, serving four robots (one group) per
 * exchange, and keeps the library's robot table current in both directions.
 *
 * Robots and rows. The library holds a table of 100 rows. startCommunication() and
 * setRobotAddresses() register addresses into rows 0..count-1, in order; row i is "robot index i".
 * The calls ending in ForAll / FromAll take arrays indexed by robot index. The exchange sends whole
 * groups of four rows (0-3, 4-7, ...), every group that holds a registered robot: the rows beyond
 * the registered count in a last, partial group are still sent with what they hold, their old
 * addresses and commands included (after registering fewer robots, or after sendMessageToRobot),
 * so the robots at those addresses keep receiving their last command. stopAllRobots() stops them
 * too.
 *
 * Unknown robots. Every per-robot call looks its address up afresh. For an address that is not
 * registered a command writes nothing; a query returns -1 (0 for robotIsCharging, robotIsCharged
 * and buttonIsPressed, -1.0 for getRFQuality), and a copying query leaves the caller's array as it
 * was. A query's index outside its range (sensor index, flag byte index) gives the same "unknown"
 * value. setSmallLed takes the low five bits of its LED index; setRobotAddress ignores an index
 * outside 0..99.
 *
 * Threads. Any application thread may call any function at any time. Every table field is read
 * and written as one whole value, so a query returns either the value before or after a
 * concurrent update, never a mix. Flag bytes change by atomic read-modify-write, so a change of
 * some bits never undoes a concurrent change of others (a whole-byte store replaces them all);
 * the communication thread never sets a flag bit, it only clears a calibration request once the
 * request has gone out. Commands, queries and the registry take no
 * lock. startCommunication() and stopCommunication() take one internal lock, so a start waits
 * while a stop finishes the exchange under way. Only these two, waitForUpdate(),
 * sendMessageToRobot() and stopAllRobots() wait; every other call returns at once.
 *
 * fork(). The child of a fork owns no communication thread and no base station: in the child
 * getCommunicationState() is SWARMLINK_STOPPED and stopCommunication() touches nothing of the
 * parent's (its thread, its handle, its claim on the interface, its traffic capture, of which the
 * child writes nothing), also from an atexit handler. The
 * child keeps a copy of the robot table, and may exec another program, which starts afresh. When
 * the parent had the base station open at the fork, libusb's state in the child is a copy taken
 * in mid-use: the child's startCommunication() then leaves libusb alone, prints "Base station
 * held by the parent process" on standard error and registers the addresses (state
 * SWARMLINK_NO_BASE_STATION). A child forked while the parent's communication was stopped starts
 * its own as usual. fork() waits while another thread of the parent is inside
 * startCommunication() or stopCommunication().
 *
 * Messages. Failures are reported by results and by one printed line, never by aborting: the
 * USB link prints its messages on standard error ("Could not find/open device" when no base
 * station is attached), the exchange prints "send error!" / "receive error!" on standard output.
 * A base station that vanishes while exchanging (unplugged: "no device") is reported once, not on
 * every cycle: the failed cycle prints as above, then "Base station lost, reopening it every
 * 500 ms" on standard error, then nothing until it is back ("Base station back", standard error);
 * see getCommunicationState(). A stalled endpoint (a transfer fails with libusb's pipe error: the
 * endpoint halted) likewise: the failed cycle's lines, then "Base station stalled, clearing the
 * halt every 500 ms"; nothing is sent while it lasts except one quiet try after each clearing of
 * the halt, and "Base station back" once an exchange goes through again.
 *
 * Several base stations. Without SWARMLINK_BASE_STATION (or with it empty) startCommunication()
 * opens the first base station libusb finds. Set, it chooses one: "BUS:DEVICE" as lsusb prints
 * them (SWARMLINK_BASE_STATION=001:007; leading zeros may be left out), or else the serial number
 * the device reports. `swarmlink-doctor --list` shows every attached base station with these
 * values. A choice that selects no attached base station is "Could not find/open device" and
 * SWARMLINK_NO_BASE_STATION, even when another base station is attached. The variable is read at
 * each start; after an unplug the communication thread reopens that same base station (by its
 * serial number, or without one by the USB port it sits in, since a replugged device gets a new
 * device number) and never another. Several programs, each with its own base station, can so
 * run side by side on one PC.
 *
 * Traffic capture. Off by default. When the environment variable SWARMLINK_CAPTURE names a file
 * at startCommunication(), every command packet sent and every reply received goes into that file
 * with its time stamp and direction, in pcap format with the Linux usbmon link type (220), exactly
 * as `tshark -i usbmon1` would have captured it on the bus; tshark and Wireshark read it, and the
 * swarmlink dissector installed with the library decodes it. A thread of the capture's own writes
 * the file, so the exchange never waits on it: each exchange is handed over as its reply arrives
 * and written out within about 10 ms, so the file holds all but the last few exchanges when the
 * program dies, and it is complete after stopCommunication(). When the writer falls more than
 * about two seconds behind (a slow disk, a reader that does not read), exchanges are dropped, and
 * stopCommunication() prints how many records once ("SWARMLINK_CAPTURE: FILE: N records dropped:
 * writing fell behind the exchange"). Starting again in the same process appends to the same file.
 * The file is locked while the capture runs: a second program capturing to it prints
 * "SWARMLINK_CAPTURE: FILE: in use by another capture; the exchange goes on without capture" and
 * runs without capture. A FIFO (for Wireshark reading it live) is written without blocking: one
 * that no program reads is refused at once ("...: no program reads this pipe; ..."), and a reader
 * that goes away ends the capture with one line, never the program (no SIGPIPE). A write that
 * fails (a full disk) leaves the file at its last whole record and costs one line
 * ("SWARMLINK_CAPTURE: writing FILE failed: REASON; the exchange goes on without capture"); a
 * file that cannot be opened costs one line ("SWARMLINK_CAPTURE: FILE: REASON; the exchange goes
 * on without capture") and nothing else.
 *
 * Arrays cross the boundary only for the duration of a call; the library keeps no pointer and
 * allocates nothing that the caller must free. A NULL array or pointer argument that a call would
 * read or fill makes it do nothing (sendMessageToRobot then returns -1).
 */
#ifndef SWARMLINK_LIB_H
#define SWARMLINK_LIB_H

#if defined(SWARMLINK_BUILDING_LIBRARY)
#define SWARMLINK_API __attribute__((visibility("default")))
#else
#define SWARMLINK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Start and stop
 * ------------------------------------------------------------------------------------------- */

/* Registers numRobots addresses (clamped to 0..100), opens the base station and starts the
 * communication thread, whose first packet goes to the robots just registered. A fresh start
 * exchanges: a pause made before it (stopTransferData) does not carry over. When the base station
 * cannot be opened no thread is started (the link has printed why, getCommunicationState() says
 * SWARMLINK_NO_BASE_STATION); when the thread cannot be created, "Error creating thread" goes to
 * standard error, the base station is closed again and the state is SWARMLINK_STOPPED. The
 * addresses are registered in every case. Called while communication already runs, it only
 * registers the addresses. Reads SWARMLINK_BASE_STATION (see Several base stations above) and
 * SWARMLINK_CAPTURE (see Traffic capture above). */
SWARMLINK_API void startCommunication(const int *robotAddr, int numRobots);

/* Ends the communication thread, waiting for the exchange under way (at most the two 5000 ms
 * USB time-outs; some 10 ms while the base station is lost), then closes the base station. The
 * robot table is kept; communication may be started again. Does nothing when communication is
 * not running. */
SWARMLINK_API void stopCommunication(void);

/* Pauses the exchange: the thread idles from its next turn on, until resumeTransferData() or the
 * next start. Returns at once. The link-quality period does not count the time paused. */
SWARMLINK_API void stopTransferData(void);

/* Resumes a paused exchange: the thread wakes at once. Returns at once. */
SWARMLINK_API void resumeTransferData(void);

/* ---------------------------------------------------------------------------------------------
 * Registry
 * ------------------------------------------------------------------------------------------- */

/* Robot index of the lowest registered row holding robotAddr, or -1. */
SWARMLINK_API int getIdFromAddress(int robotAddr);

/* Copies numRobots addresses into rows 0..numRobots-1 and makes that the registered count.
 * A count above 100 is cut to 100, a negative count to 0. No other field changes: rows beyond the
 * count in a last, partial group of four keep going out with what they hold (see Robots and rows). */
SWARMLINK_API void setRobotAddresses(const int *robotAddrs, int numRobots);

/* Writes one address into row robotIndex, leaving the registered count alone.
 * An index outside 0..99 is ignored. */
SWARMLINK_API void setRobotAddress(int robotIndex, int robotAddr);

/* ---------------------------------------------------------------------------------------------
 * Commands: speeds and colours. Unknown robot: nothing is written.
 * ------------------------------------------------------------------------------------------- */

/* Left / right wheel speed, -128..127 (negative: backwards), stored unchanged and sent in the next
 * exchange of its group. The radio carries -127..127: -128 has no magnitude in the speed byte and
 * goes out as 0x00, so the wheel stops, as for 0 (see speed() below). The unit is the robot's: how
 * many mm/s one step of speed gives is set by its firmware and wheels, not by the library
 * (swarmsim: 2 mm/s per step). */
SWARMLINK_API void setLeftSpeed(int robotAddr, signed char speed);
SWARMLINK_API void setRightSpeed(int robotAddr, signed char speed);
/* Speeds for every registered robot, entry i for robot index i. */
SWARMLINK_API void setLeftSpeedForAll(const signed char *speeds);
SWARMLINK_API void setRightSpeedForAll(const signed char *speeds);

/* RGB LED intensity 0..100; a value above 100 is stored as 100. */
SWARMLINK_API void setRed(int robotAddr, unsigned char value);
SWARMLINK_API void setGreen(int robotAddr, unsigned char value);
SWARMLINK_API void setBlue(int robotAddr, unsigned char value);
/* The same for every registered robot; an entry above 100 is first cut to 100 in the caller's
 * array, so the array ends holding exactly what was stored. Entries of 0..100 are only read. */
SWARMLINK_API void setRedForAll(unsigned char *values);
SWARMLINK_API void setGreenForAll(unsigned char *values);
SWARMLINK_API void setBlueForAll(unsigned char *values);

/* ---------------------------------------------------------------------------------------------
 * Commands: behaviour flags and calibration. Unknown robot: nothing is written.
 *
 * The flags are requests that the robot's firmware acts on; the library only carries them, in
 * every packet of the robot's group, and changes none but the two calibration requests.
 * - Infrared emitters (back: bit 0, front: bit 1): the robot lights its surroundings in
 *   infrared, which other robots' sensors see (swarmsim: as ambient light at their proximity
 *   sensors). The proximity readings do not need them: a robot measures proximity with every
 *   emitter off, as swarmavoid's obstacle avoidance does.
 * - TV remote (bit 2): the robot reports the last code its receiver got (getTVRemoteCommand).
 * - Sleep (bit 3): see enableSleep.
 * - Obstacle and cliff avoidance (bits 6 and 7): the robot's own reflexes, on top of the speeds
 *   it was given: it steers away from what its front proximity sensors see, and refuses forward
 *   motion while a ground sensor sees an edge (swarmsim: below 150).
 * - Sensor and odometry calibration (flag byte 0 bit 4, flag byte 1 bit 0): one-off requests,
 *   carried in three packets and then cleared by the library.
 * ------------------------------------------------------------------------------------------- */

SWARMLINK_API void turnOnBackIR(int robotAddr);    /* flag byte 0 bit 0 on: back IR emitter */
SWARMLINK_API void turnOffBackIR(int robotAddr);   /* flag byte 0 bit 0 off */
SWARMLINK_API void turnOnFrontIRs(int robotAddr);  /* flag byte 0 bit 1 on: front IR emitters */
SWARMLINK_API void turnOffFrontIRs(int robotAddr); /* flag byte 0 bit 1 off */
SWARMLINK_API void turnOnAllIRs(int robotAddr);    /* flag byte 0 bits 0 and 1 on */
SWARMLINK_API void turnOffAllIRs(int robotAddr);   /* flag byte 0 bits 0 and 1 off */
SWARMLINK_API void enableTVRemote(int robotAddr);  /* flag byte 0 bit 2 on: TV remote receiver */
SWARMLINK_API void disableTVRemote(int robotAddr); /* flag byte 0 bit 2 off */
/* Puts the robot to sleep: flag byte 0 becomes exactly 0x08 (every other bit of it cleared) and
 * the robot's slot is sent in the sleep form (no colours, speeds, LEDs or flag byte 1). */
SWARMLINK_API void enableSleep(int robotAddr);
/* Wakes the robot: clears bit 3 of flag byte 0 alone and sends the normal form again. */
SWARMLINK_API void disableSleep(int robotAddr);
SWARMLINK_API void enableObstacleAvoidance(int robotAddr);  /* flag byte 0 bit 6 on */
SWARMLINK_API void disableObstacleAvoidance(int robotAddr); /* flag byte 0 bit 6 off */
SWARMLINK_API void enableCliffAvoidance(int robotAddr);     /* flag byte 0 bit 7 on */
SWARMLINK_API void disableCliffAvoidance(int robotAddr);    /* flag byte 0 bit 7 off */
/* Requests a sensor calibration, carried in the next three packets of the robot's group that go
 * out (a packet whose send failed does not count). swarmsim: the robot takes what its proximity
 * sensors see then as the offset to subtract, so calibrate facing open space. */
SWARMLINK_API void calibrateSensors(int robotAddr);
SWARMLINK_API void calibrateSensorsForAll(void);
/* Requests an odometry calibration, carried in the next three packets of the robot's group that go
 * out (a sleeping robot's packets do not carry flag byte 1, but count): the robot's odometry and
 * step counters start again from 0 where it stands (see getOdomXpos). */
SWARMLINK_API void startOdometryCalibration(int robotAddr);
/* Clears both flag bytes; the sleep form and the calibration counters are left as they are. */
SWARMLINK_API void resetFlagTX(int robotAddr);

/* ---------------------------------------------------------------------------------------------
 * Commands: small LEDs and complete packets. Unknown robot: nothing is written.
 * ------------------------------------------------------------------------------------------- */

/* Switches small LED ledIndex (0..7; only the low five bits of the index count, so 8..31 change
 * nothing) on when state is non-zero, off when it is 0. */
SWARMLINK_API void setSmallLed(int robotAddr, int ledIndex, int state);
SWARMLINK_API void turnOnSmallLeds(int robotAddr);  /* all eight small LEDs on */
SWARMLINK_API void turnOffSmallLeds(int robotAddr); /* all eight small LEDs off */

/* Every command field of one robot at once, stored unchanged (colours not cut, flag bytes
 * replaced whole from flags[0] and flags[1], sleep form untouched). A calibration request bit that
 * the flags set where it was clear is a request like calibrateSensors(): it goes out in the next
 * three packets; one that was set already goes on as it was. */
SWARMLINK_API void setCompletePacket(int robotAddr, unsigned char red, unsigned char green,
                                     unsigned char blue, const unsigned char *flags, signed char left,
                                     signed char right, unsigned char leds);
/* The same for every registered robot: robot index i takes the address robotAddrs[i], then the
 * values of entry i of each array (flags: two bytes per robot, at 2i and 2i+1); the count is not
 * changed. A packet built meanwhile may carry a row's earlier commands to its new robot, never the
 * new robot's commands to the row's earlier one. */
SWARMLINK_API void setCompletePacketForAll(const int *robotAddrs, const unsigned char *red,
                                           const unsigned char *green, const unsigned char *blue,
                                           const unsigned char *flags, const signed char *left,
                                           const signed char *right, const unsigned char *leds);

/* ---------------------------------------------------------------------------------------------
 * Queries. Nothing here talks to the base station: each call reads the last reported value.
 * Unknown robot or index out of range: -1 (as noted otherwise), copying queries write nothing.
 * Every reading is 0 until the robot's first answer that carries it; an answer refreshes one
 * group of readings only, so some stay 0 for a few answers more. (A row keeps what its earlier
 * robot reported until the new robot's answers replace it.)
 * ------------------------------------------------------------------------------------------- */

/* Proximity sensor proxIndex 0..7 (0 front, then clockwise: 1 front-right, 2 right, 4 back, 6 left,
 * 7 front-left) and ground sensor groundIndex 0..3 (under the front edge, 0 leftmost). The
 * robot measures proximity whether its infrared emitters are on or off (see the flags). Every
 * reading, here and in the copies below, is the robot's raw converter value, unscaled: a signed
 * 16-bit number, -32768..32767. A proximity reading grows as an obstacle comes nearer, an ambient
 * reading with the light, a ground reading with the floor's reflection. (swarmsim: 0..4095;
 * proximity 0 with nothing within 60 mm, about 1000 touching.) */
SWARMLINK_API int getProximity(int robotAddr, int proxIndex);        /* proximity 0..7 */
SWARMLINK_API int getProximityAmbient(int robotAddr, int proxIndex); /* ambient light at proximity 0..7 */
SWARMLINK_API int getGround(int robotAddr, int groundIndex);         /* ground sensor 0..3 */
SWARMLINK_API int getGroundAmbient(int robotAddr, int groundIndex);  /* ambient light at ground 0..3 */
/* Copies of one robot's sensor row into the caller's array of 8 (proximity) or 4 (ground) ints. */
SWARMLINK_API void getAllProximity(int robotAddr, int *proxValues);
SWARMLINK_API void getAllProximityAmbient(int robotAddr, int *proxValues);
SWARMLINK_API void getAllGround(int robotAddr, int *groundValues);
SWARMLINK_API void getAllGroundAmbient(int robotAddr, int *groundValues);
/* Copies for every registered robot: row i of the caller's array for robot index i; exactly as
 * many rows as robots are registered are written (none when none is). */
SWARMLINK_API void getAllProximityFromAll(int (*proxValues)[8]);
SWARMLINK_API void getAllProximityAmbientFromAll(int (*proxValues)[8]);
SWARMLINK_API void getAllGroundFromAll(int (*groundValues)[4]);
SWARMLINK_API void getAllGroundAmbientFromAll(int (*groundValues)[4]);

/* Raw battery reading of the robot's converter, unscaled (signed 16-bit as sent: a negative
 * reading comes back as a negative number). Each call also recomputes the percentage that
 * getBatteryPercent returns: 0 up to 780, (reading - 780) * 100 / 154 truncated for 781..933,
 * 100 from 934 (and for a negative reading). */
SWARMLINK_API int getBatteryAdc(int robotAddr);
/* Battery charge 0..100. Computed by getBatteryAdc, not here: the value that the last getBatteryAdc
 * call for this robot stored, 0 before the first; call getBatteryAdc first for a fresh figure. */
SWARMLINK_API int getBatteryPercent(int robotAddr);
/* Accelerometer X, Y and Z: the robot's raw counts, unscaled, signed 16-bit (-32768..32767).
 * (swarmsim: 1024 counts per g; a robot flat on the floor reads z about 1024.) */
SWARMLINK_API int getAccX(int robotAddr);
SWARMLINK_API int getAccY(int robotAddr);
SWARMLINK_API int getAccZ(int robotAddr);
SWARMLINK_API int getSelector(int robotAddr);        /* selector position, 0..255 */
SWARMLINK_API int getTVRemoteCommand(int robotAddr); /* last TV remote code, 0..255 */
/* Odometry: the robot's own dead reckoning, in the frame of the place where it stood when it
 * was switched on (swarmsim: when the run started) or last calibrated (startOdometryCalibration),
 * which is (0, 0, 0): x ahead along its heading then, y to its left, the heading counter-clockwise
 * positive (a left turn raises it). The library holds 0 for all three until the robot's first
 * odometry answer after the library was loaded; starting communication resets nothing, so to
 * count from where the robots stand at the start, request a calibration then.
 * Heading in whole degrees: the robot sends tenths of a degree (signed 16-bit), the library keeps
 * a tenth of that, truncated toward zero (-3276..3276; 270 sent gives 27). Where the heading wraps
 * is the robot's choice (swarmsim: it stays within -180..180 and wraps there). */
SWARMLINK_API int getOdomTheta(int robotAddr);
/* Odometry x / y position, signed 16-bit (-32768..32767) in the robot's unit (swarmsim: mm). */
SWARMLINK_API int getOdomXpos(int robotAddr);
SWARMLINK_API int getOdomYpos(int robotAddr);
/* Left / right motor step counters, 32 bits as sent (they wrap; swarmsim: 1000 per revolution). */
SWARMLINK_API int getLeftMotSteps(int robotAddr);
SWARMLINK_API int getRightMotSteps(int robotAddr);
/* Angle of the accelerometer's X/Y vector in whole degrees, 0..359. */
SWARMLINK_API int getVerticalAngle(int robotAddr);
/* 1 or 0 from the robot's status flags; 0 for an unknown robot. */
SWARMLINK_API int robotIsCharging(int robotAddr);
SWARMLINK_API int robotIsCharged(int robotAddr);
SWARMLINK_API int buttonIsPressed(int robotAddr);
/* Flag byte flagIndex (0 or 1) as the application set it, 0..255. */
SWARMLINK_API int getFlagTX(int robotAddr, int flagIndex);
/* The robot's whole status byte, 0..255. */
SWARMLINK_API int getFlagRX(int robotAddr);
/* Link quality, 0.0..100.0: 100 minus the share, in percent, of failed exchanges (no answer, a
 * reply cut short, nothing sent) among the exchanges of the robot's own slot in the last period of
 * a little over 5 s of exchange (a silent robot reads 0.0, one that answered every time 100.0).
 * 100.0 before the robot's first period has ended, also after its row took another address;
 * -1.0 if unknown. */
SWARMLINK_API double getRFQuality(int robotAddr);

/* ---------------------------------------------------------------------------------------------
 * Delivery confirmation
 * ------------------------------------------------------------------------------------------- */

/* Starts a new confirmation: the robot's delivery state goes back to "nothing sent". */
SWARMLINK_API void resetMessageIsSentFlag(int robotAddr);
/* 1 when the robot answered an exchange whose packet was built after the last reset, 0 while
 * not yet, -1 for an unknown robot. */
SWARMLINK_API signed char messageIsSent(int robotAddr);
/* Resets the delivery state, then waits up to us microseconds for the confirmation. The waiting
 * thread sleeps, except while a reply that can confirm the robot is on its way (a fraction of a
 * millisecond in its group's exchanges) and over the last microseconds before the time-out: it
 * notices a confirmation within microseconds and holds no core. Returns 0 when confirmed, 1 when
 * the time-out passed first, -1 at once for an unknown robot. */
SWARMLINK_API int waitForUpdate(int robotAddr, unsigned int us);
/* Registers robotAddr alone (in row 0), stores the complete command unchanged (colours not cut,
 * flags[0] and flags[1] as the two flag bytes, a calibration request bit among them as in
 * setCompletePacket), resumes the exchange and waits like waitForUpdate: 0 confirmed, 1 timed
 * out. Rows 1 to 3 keep going out beside row 0 with what they hold (see Robots and rows). */
SWARMLINK_API int sendMessageToRobot(int robotAddr, unsigned char red, unsigned char green,
                                     unsigned char blue, const unsigned char *flags, signed char left,
                                     signed char right, unsigned char leds, unsigned int us);

/* ---------------------------------------------------------------------------------------------
 * Link and robot state, safe stop
 * ------------------------------------------------------------------------------------------- */

/* Results of getCommunicationState():
 * SWARMLINK_STOPPED            never started, or stopped;
 * SWARMLINK_RUNNING            the communication thread exchanges with the base station;
 * SWARMLINK_PAUSED             running, but paused by stopTransferData();
 * SWARMLINK_NO_BASE_STATION    the last start could not open the base station: none attached, no
 *                              permission, or its interface held by another program or driver;
 * SWARMLINK_BASE_STATION_LOST  it vanished while exchanging, and is being reopened; or one of its
 *                              endpoints stalled, and its halt is being cleared. */
#define SWARMLINK_STOPPED 0
#define SWARMLINK_RUNNING 1
#define SWARMLINK_PAUSED 2
#define SWARMLINK_NO_BASE_STATION (-1)
#define SWARMLINK_BASE_STATION_LOST (-2)

/* Where communication stands; returns at once. While the base station is lost nothing is sent:
 * every cycle counts as failed for the robots of its group (their getRFQuality falls), and the
 * thread tries to open it again every 500 ms, also while paused (a stalled endpoint is cleared
 * every 500 ms while not paused). Once that succeeds the state is
 * SWARMLINK_RUNNING (or SWARMLINK_PAUSED) again and the exchange goes on with the robot table as
 * it stands. A loss while paused is noticed only after resumeTransferData(). */
SWARMLINK_API int getCommunicationState(void);

/* Microseconds since the robot's reply last carried an answer; returns at once. -1 for an unknown
 * robot, and for a robot that has not answered since its address was put into its row (an address
 * written again unchanged keeps the age). Unlike the sensor values, which keep their last reading,
 * this tells a live robot from a silent one, and from a missing base station. */
SWARMLINK_API long long getAnswerAge(int robotAddr);

/* Sets both wheel speeds to 0 in every row that the exchange sends: the registered robots and the
 * other rows of their groups of four (see Robots and rows). Then waits until each registered robot,
 * and each other such row whose robot answered within the last second or answers meanwhile, has
 * confirmed a packet carrying the zeros (as waitForUpdate does: the delivery state of each is
 * reset, which also restarts a confirmation another thread awaits for one of them), at most
 * timeoutUs microseconds in all. The wait ends early when communication stops running (stopped,
 * paused, base station lost). Returns the number of those robots that did not confirm: 0 when all
 * are stopped. When communication is not running (any state but SWARMLINK_RUNNING) the zero speeds
 * are stored, so that the next exchange sends them, and the count is returned at once. */
SWARMLINK_API int stopAllRobots(unsigned int timeoutUs);

/* ---------------------------------------------------------------------------------------------
 * Engine and link entry points. The library calls these itself; they are exported for tools
 * and tests and are not needed by applications. The library's own calls always reach its own
 * code: a program that defines a function of one of these names (speed, say) for its own use
 * keeps its function, and the exchange keeps the library's.
 * ------------------------------------------------------------------------------------------- */

/* Opens the base station 1915:0101 and claims interface 0. 0 on success; libusb's negative
 * result when initialisation or the claim failed (then nothing stays open); -1 when no base
 * station was found or it could not be opened. */
SWARMLINK_API int openCommunication(void);
/* Releases interface 0, closes the base station and ends libusb. Safe when nothing is open. */
SWARMLINK_API void closeCommunication(void);
/* Sends 64 bytes from data; 0 when at least len bytes went out, else negative. The traffic capture
 * records the exchange's own transfers, not these calls. */
SWARMLINK_API int usb_send(unsigned char *data, int len);
/* Receives len bytes into data; 0 when len bytes came in, else negative. */
SWARMLINK_API int usb_receive(unsigned char *data, int len);
/* Radio encoding of a wheel speed: sign and magnitude, bit 7 set for forward, bits 0..6 the
 * magnitude (0 -> 0x80, 127 -> 0xFF, -1 -> 0x01, -127 -> 0x7F). -128 has no 7-bit magnitude and
 * gives 0x00, which the robot runs as a stopped wheel. */
SWARMLINK_API unsigned char speed(signed char value);
/* One exchange cycle for the group due next (communication thread only). */
SWARMLINK_API void transferData(void);
/* Body of the communication thread; the argument is ignored. */
SWARMLINK_API void *CommThread(void *arg);

#ifdef __cplusplus
}
#endif

#endif /* SWARMLINK_LIB_H */
