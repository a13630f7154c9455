// Discovery of the serial ports through which modules are attached.
#pragma once

// The current port names (heap strings of the C allocator) in a heap array ended by a null
// entry; the caller owns the array and every string. An empty array when there is no port,
// null when the ports cannot be listed.
char** orvaListPorts(void);

// Where discovery looks: the tty class folder and the device folder. Null restores the real
// ones (/sys/class/tty and /dev). Tests point these at a fake tree.
void orvaSetPortRoots(const char* ttyClassDir, const char* devDir);
