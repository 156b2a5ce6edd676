#pragma once

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null where one is
// closed), so that a device, key or file opened later can never land on a
// standard descriptor and receive the program's own output. Call it first
// thing in main. Returns false only when /dev/null itself cannot be opened.
bool ensure_std_fds();
