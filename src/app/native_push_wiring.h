// The native push wired into the parts that must know of it but may not
// depend on streaming: the refresh requests (the browser module's refresh,
// shared by messages 2 and 2012 and the LAN refresh), the LAN stream commands
// (network) and the driver switch (messaging's token check).
#pragma once

// The native-push switch: built in, the setting on, and not given up after
// a fatal failure.
bool native_push_on();
// The switch on and a run up.
bool native_push_running();
// Installs the refresh's view of the push and the driver-switch notice. At
// start, before any transport delivers a message.
void native_push_wire();
