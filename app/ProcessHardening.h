// What both programs do first: the Tor control password, Tor's cookie and
// the service token pass through their memory.
#pragma once

// Sets the core file size to 0 (soft and hard), so a crash leaves no core
// file, and makes the process not dumpable, which also keeps other processes
// of the user from reading its memory.
void HardenProcess();
