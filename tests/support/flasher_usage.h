/*
 * Assembles the complete help text as one string around the caller's program name, so that a test
 * can compare a program's output with it in a single step.
 */
#pragma once

// The flasher's usage text, as --help and a refused command line print it,
// naming the program as `program`.

#include <string>

// Inline, so that several sources of one test program can include this header without defining the
// function twice.
inline std::string flasher_usage(const std::string& program) {
  // Adjacent literals merge into one, so each line needs its own \n and the second literal its
  // leading space: "flasher" gives "Usage: flasher options" as the first line. The $ signs,
  // brackets and dots are plain text. In an exact comparison the order and spacing of the lines
  // count as much as the words.
  return "Usage: " + program +
         " options\n"
         "--input=$intel-hex-or-elf-filename\n"
         "--device=$/dev/tty\n"
         "[--halfduplex]\n"
         "[--fullduplex]\n"
         "[--listen] to show subsequent tty output\n"
         "[--retry]\n"
         "[--early] to try to trigger recovery earlier\n"
         "[--verbose] to get some more output\n"
         "[--extraverbose] to get a lot more output\n"
         "[--version] to show image build version\n"
         "[--device=$/dev/tty ...] more than once to flash several devices at once\n"
         "[--report=$json-filename] to write a report of the run\n"
         "[--station] to flash each board as it appears at the devices\n"
         "[--count=$boards] to end --station after that many boards\n"
         "[--list] to show the serial adapters plugged in\n"
         "[--address=$flash-address] to flash a raw binary whose first byte goes there\n"
         "[--burst] to write each frame in as few calls as the line takes (full duplex)\n"
         "[--records=$url] to record every board in sqlite:$file or postgresql://...\n"
         "[--station-name=$name] to name the station in the records (default: the host name)\n"
         "[--spool=$directory] to keep records there while the database cannot take them\n"
         "[--fixture] with --station, to flash a board at each boot prompt on ttys that stay\n"
         "[--timeout=$seconds] to give up on a device that has not finished by then\n"
         "[--reset=dtr|rts|none] to pulse that line before waiting for the prompt\n";
}
