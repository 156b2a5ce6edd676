#!/usr/bin/env python3
"""A board that stays at its slot after it was flashed.

bootsim's pty goes when bootsim ends, as if the board were pulled out the
moment its flashing ended; a board in a fixture stays until the operator
takes it away, and its slot shows the result until then. So this holds a pty
of its own, publishes its path in PUBLISHED (by a rename), and once the
flasher has opened and configured it, relays it to bootsim's pty BOOTSIM_PTY
until either side hangs up. The pty then stays until this process is ended.

Usage: held_board.py PUBLISHED BOOTSIM_PTY
"""

import os
import select
import signal
import sys
import termios
import time
import tty


def main():
    published, peer_path = sys.argv[1], sys.argv[2]
    master, slave = os.openpty()
    name = os.ttyname(slave)
    # Settings the flasher changes: its 115200 baud shows it has configured the line.
    attrs = termios.tcgetattr(slave)
    attrs[4] = attrs[5] = termios.B9600
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    # Not held open here: the flasher's hang-up must show on the master.
    os.close(slave)
    with open(published + ".tmp", "w") as f:
        f.write(name)
    os.rename(published + ".tmp", published)

    deadline = time.monotonic() + 60
    while termios.tcgetattr(master)[5] != termios.B115200:
        if time.monotonic() > deadline:
            return 1
        time.sleep(0.001)

    # bootsim starts once its pty is opened: the flasher is ready for it now.
    peer = os.open(peer_path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(peer)
    open_ends = True
    while open_ends:
        readable, _, _ = select.select([master, peer], [], [])
        for source, sink in ((master, peer), (peer, master)):
            if source not in readable:
                continue
            try:
                data = os.read(source, 4096)
            except OSError:  # EIO: the other end hung up
                data = b""
            if not data:
                open_ends = False
                break
            os.write(sink, data)
    os.close(peer)
    signal.pause()
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sys.exit(main())
