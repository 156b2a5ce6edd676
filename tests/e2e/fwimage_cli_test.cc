// fwimage's command line: help and version, and every refusal as one line on
// stderr with its exit status, no abort, and no output file left behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/fwimage_e2e.h"

namespace {

using namespace fwe2e;

// Runs fwimage once per row and asks for exit status 0, an empty stderr and a stdout that begins
// with the row's text. Only the beginning is compared, so help texts may grow without touching the
// table. The two version rows end in a newline and so pin their whole first line.
TEST(FwimageCommandLine, HelpAndVersion) {
  // args must hold at least one word, because the loop reads both its first and its last element.
  struct Case {
    std::vector<std::string> args;
    std::string out_starts;
  };
  const Case cases[] = {
      {{"--help"}, "Usage: fwimage COMMAND"},
      {{"--version"}, "fwimage 1.5.0\n"},
      {{"info", "--help"}, "Usage: fwimage info FILE"},
      {{"convert", "-h"}, "Usage: fwimage convert IN OUT"},
      {{"crc", "--help"}, "Usage: fwimage crc FILE"},
      {{"sign", "--help"}, "Usage: fwimage sign IN OUT"},
      {{"verify", "--help"}, "Usage: fwimage verify IN"},
      {{"key", "--help"}, "Usage: fwimage key KEY.pem"},
      {{"keygen", "--help"}, "Usage: fwimage keygen --rsa BITS"},
      {{"seal", "--help"}, "Usage: fwimage seal --to"},
      {{"open", "--help"}, "Usage: fwimage open --key"},
      {{"ravlet", "--help"}, "Usage: fwimage ravlet store-key"},
      {{"ravlet", "register", "--help"}, "Usage: fwimage ravlet register"},
      {{"sign", "--version"}, "fwimage 1.5.0\n"},
  };
  for (const Case& k : cases) {
    // A row with a single argument shows that word twice in the trace, as in "--help --help"; a
    // longer one shows its command and its last word.
    SCOPED_TRACE(k.args[0] + " " + k.args.back());
    const Outcome o = fwimage(k.args);
    EXPECT_TRUE(e2e::exited_with(o, 0)) << o.err;
    // rfind with start position 0 can match nowhere but at the very beginning, so a result of 0
    // means "starts with" and anything else comes back as npos.
    EXPECT_EQ(o.out.rfind(k.out_starts, 0), 0u) << o.out;
    EXPECT_EQ(o.err, "");
  }
}

// Prepares small input files that are each wrong in one way, then runs a table of command lines
// against them. Each row checks the exit status, a silent stdout, the last line of stderr and the
// absence of the shared output file. A case that needs a directory without write permission
// follows the table, since it depends on who runs the test.
TEST(FwimageCommandLine, RefusalsAreOneLineWithTheirStatus) {
  const test::TempDir dir;
  const std::string elf = elf_fixture("arm.elf");
  const std::string p256 = key_fixture("p256_a.pem");
  const std::string rsa = key_fixture("rsa2048.pem");
  const std::string out = dir.file("out.hex");
  const std::string missing = dir.file("missing.bin");
  // 512 bytes is the size --fuses asks for. The same file also serves as a template that is too
  // small (512 against 1024) and as input to open, where 97 of the 512 bytes go to point and tag.
  // That leaves 415, fewer than the 500 that --clear asks for.
  test::write_file(dir.file("fuses.bin"), Bytes(512, 1));
  // One byte short of the 512 that --fuses must hold, so the size check is tried right at its
  // edge.
  test::write_file(dir.file("short.bin"), Bytes(511, 1));
  // 13 bytes, against the 14 of to14.bin with its exclamation mark. The pair is refused for its
  // lengths before it matters whether the text occurs in the image.
  test::write_file(dir.file("from.bin"), std::string("test firmware"));
  test::write_file(dir.file("to14.bin"), std::string("TEST FIRMWARE!"));
  // This blob and its replacement are both 19 bytes long, so the length check passes and the
  // search through the image is what fails.
  test::write_file(dir.file("absent.bin"), std::string("no such bytes in it"));
  test::write_file(dir.file("absent_to.bin"), std::string("NO SUCH BYTES IN IT"));
  // The vector table's default handler, in fourteen entries.
  test::write_file(dir.file("twice.bin"), Bytes{0x41, 0x44, 0x04, 0x00});
  // Four bytes like twice.bin, differing in the first one. The lengths have to agree, or the row
  // would end with the length message and not with "found more than once".
  test::write_file(dir.file("twice_to.bin"), Bytes{0x43, 0x44, 0x04, 0x00});
  // The record announces one data byte, and ZZ stands in its place, which is not a pair of hex
  // digits.
  test::write_file(dir.file("bad.hex"), std::string(":01000000ZZ\n"));
  // The count 10 promises sixteen data bytes, but the line ends after the first half of the
  // address.
  test::write_file(dir.file("short.hex"), std::string(":1000\n"));
  // The checksum is right, 0x06 + 0xFA = 0x100, so the record type is the one thing left to
  // refuse.
  test::write_file(dir.file("type06.hex"), std::string(":00000006FA\n"));
  // Six bytes with no colon among them: text without a HEX record for crc, and one byte too short
  // for seal with --clear 7.
  test::write_file(dir.file("text.txt"), std::string("hello\n"));
  // A well-formed end-of-file record and nothing else. It is recognised as HEX, so the refusal is
  // about the missing data and not about the format.
  test::write_file(dir.file("eof.hex"), std::string(":00000001FF\n"));
  // Three bytes, one below the least that seal accepts. The other seal rows also use it where the
  // recipient is missing or wrong, and there the expected message is about the recipient, not the
  // size.
  test::write_file(dir.file("tiny.bin"), std::string("abc"));
  const std::string readonly = dir.file("readonly");
  std::filesystem::create_directory(readonly);
  // Mode 0555 lets the directory be entered and listed, but no file can be created in it.
  chmod(readonly.c_str(), 0555);
  // Permission bits do not hold root back, so for root the conversion into this directory would
  // succeed and the case has to be skipped.
  const bool root = geteuid() == 0;  // root writes anywhere

  struct Case {
    const char* name;
    std::vector<std::string> args;
    // In this table 1 is kept for the three --swap rows whose blobs were read but do not fit:
    // unequal lengths, not found, found twice. Bad usage, unreadable files, unsuitable keys and
    // failed output give 2, as does a --swap blob that cannot be opened.
    int status;
    // Left empty, the text is not checked. The "no command" row does so, because it prints a whole
    // usage text, which is looked at after the loop.
    std::string err;  // the one line fwimage prints (the library's lines come before it)
  };
  const std::string sign_rsa_args = "--rsa";
  // Several rows sit right beside a limit. 0x100000000 is one above 4294967295, the largest 32-bit
  // pad word. For --pad-to the range 262144 to 786432 is 0x40000 to 0xc0000, so 0xc0004 is one
  // word too far. 0x50002 is in range but leaves 2 when divided by 4, and 0x447fc is one word
  // below the image's end at 0x44800. When a limit changes, change both the argument and the
  // message.
  const Case cases[] = {
      {"no command", {}, 2, ""},
      {"unknown command", {"bogus"}, 2, "fwimage: unknown command 'bogus' (see fwimage --help)"},
      {"missing operand", {"info"}, 2, "fwimage info: missing operand (see fwimage info --help)"},
      {"one operand too many",
       {"crc", elf, elf},
       2,
       "fwimage crc: unexpected operand '" + elf + "' (see fwimage crc --help)"},
      {"unknown option",
       {"info", "--bogus", elf},
       2,
       "fwimage info: unknown option --bogus (see fwimage info --help)"},
      {"unknown short option",
       {"info", "-q", elf},
       2,
       "fwimage info: unknown option -q (see fwimage info --help)"},
      {"option without its value",
       {"convert", elf, out, "--pad"},
       2,
       "fwimage convert: option --pad needs a value (see fwimage convert --help)"},
      {"unreadable input",
       {"info", missing},
       2,
       "fwimage info: " + missing + ": cannot open: No such file or directory"},
      {"a directory as input",
       {"crc", dir.path()},
       2,
       "fwimage crc: " + dir.path() + ": not a regular file"},
      {"an ELF image that loses bytes past flash",
       {"crc", elf_fixture("handmade/past_buffer.elf")},
       2,
       "fwimage crc: " + elf_fixture("handmade/past_buffer.elf") + ": cannot load it as ELF"},
      {"a broken HEX record",
       {"info", dir.file("bad.hex")},
       2,
       "fwimage info: " + dir.file("bad.hex") + ": cannot load it as Intel HEX"},
      // The reader's lines end, so fwimage's starts a line of its own.
      {"a short HEX record",
       {"info", dir.file("short.hex")},
       2,
       "fwimage info: " + dir.file("short.hex") + ": cannot load it as Intel HEX"},
      {"an unknown HEX record type",
       {"crc", dir.file("type06.hex")},
       2,
       "fwimage crc: " + dir.file("type06.hex") + ": cannot load it as Intel HEX"},
      {"a file that is neither HEX nor ELF",
       {"info", dir.file("tiny.bin")},
       2,
       "fwimage info: " + dir.file("tiny.bin") +
           ": neither ELF nor Intel HEX (a raw binary needs --address ADDR, the flash address of "
           "its start)"},
      {"text without a record",
       {"crc", dir.file("text.txt")},
       2,
       "fwimage crc: " + dir.file("text.txt") +
           ": neither ELF nor Intel HEX (a raw binary needs --address ADDR, the flash address of "
           "its start)"},
      {"a HEX file without data",
       {"crc", dir.file("eof.hex")},
       2,
       "fwimage crc: " + dir.file("eof.hex") + ": holds no data in the flash window"},
      {"output directory missing",
       {"convert", elf, dir.file("no/out.hex")},
       2,
       "fwimage convert: " + dir.file("no/out.hex") + ": cannot create: No such file or directory"},
      {"unknown extension",
       {"convert", elf, dir.file("out.srec")},
       2,
       "fwimage convert: " + dir.file("out.srec") +
           ": no format for this extension (.hex, .bin, .c, .h, .txt); give -f"},
      {"unknown format",
       {"convert", "-f", "srec", elf, out},
       2,
       "fwimage convert: --format: unknown format 'srec' (hex, bin, c or dump)"},
      {"pad word not a number",
       {"convert", elf, out, "--pad", "0x1g"},
       2,
       "fwimage convert: --pad: '0x1g' is not a number from 0 to 4294967295"},
      {"pad word too large",
       {"convert", elf, out, "--pad", "0x100000000"},
       2,
       "fwimage convert: --pad: '0x100000000' is not a number from 0 to 4294967295"},
      {"both paddings",
       {"convert", elf, out, "--pad", "0", "--pad-random"},
       2,
       "fwimage convert: --pad and --pad-random exclude each other"},
      {"a name for another format",
       {"convert", elf, out, "--name", "fw"},
       2,
       "fwimage convert: --name goes with the C format (-f c, or OUT ending in .c or .h)"},
      {"an array name that is no identifier",
       {"convert", elf, dir.file("out.c"), "--name", "fw image"},
       2,
       "fwimage convert: --name: 'fw image' is not a C identifier"},
      {"pad-to without a fill",
       {"convert", elf, out, "--pad-to", "0x50000"},
       2,
       "fwimage convert: --pad-to needs --pad WORD or --pad-random"},
      {"pad-to past flash",
       {"convert", elf, out, "--pad-random", "--pad-to", "0xc0004"},
       2,
       "fwimage convert: --pad-to: '0xc0004' is not a number from 262144 to 786432"},
      {"pad-to between words",
       {"convert", elf, out, "--pad", "0", "--pad-to", "0x50002"},
       2,
       "fwimage convert: --pad-to: 0x50002 is not a multiple of 4"},
      {"pad-to inside the image",
       {"convert", elf, out, "--pad", "0", "--pad-to", "0x447fc"},
       2,
       "fwimage convert: --pad-to: 0x447fc lies inside the image, which ends at 0x44800"},
      {"nothing to sign",
       {"sign", elf, out},
       2,
       "fwimage sign: nothing to sign: give --rsa, --ecdsa or both (see fwimage sign --help)"},
      {"RSA without blocks",
       {"sign", elf, out, "--rsa", rsa},
       2,
       "fwimage sign: --rsa needs --fuses F.bin and --info I.bin (see fwimage sign --help)"},
      {"swap with one blob",
       {"sign", elf, out, "--ecdsa", p256, "--swap", dir.file("from.bin")},
       2,
       "fwimage sign: --swap needs FROM.bin and TO.bin (see fwimage sign --help)"},
      {"fuses of the wrong size",
       {"sign", elf, out, "--rsa", rsa, "--fuses", dir.file("short.bin"), "--info",
        dir.file("fuses.bin")},
       2,
       "fwimage sign: " + dir.file("short.bin") + ": holds 511 bytes, must be 512"},
      {"template of the wrong size",
       {"sign", elf, out, "--ecdsa", p256, "--template", dir.file("fuses.bin")},
       2,
       "fwimage sign: " + dir.file("fuses.bin") + ": holds 512 bytes, must be 1024"},
      {"RSA key for ECDSA",
       {"sign", elf, out, "--ecdsa", rsa},
       2,
       "fwimage sign: --ecdsa: " + rsa + ": not a P-256 private key"},
      {"public key for ECDSA",
       {"sign", elf, out, "--ecdsa", key_fixture("p256_a_pub.pem")},
       2,
       "fwimage sign: --ecdsa: " + key_fixture("p256_a_pub.pem") + ": not a P-256 private key"},
      {"P-384 key for ECDSA",
       {"sign", elf, out, "--ecdsa", key_fixture("p384.pem")},
       2,
       "fwimage sign: --ecdsa: " + key_fixture("p384.pem") + ": not a P-256 private key"},
      {"EC key for RSA",
       {"sign", elf, out, "--rsa", p256, "--fuses", dir.file("fuses.bin"), "--info",
        dir.file("fuses.bin")},
       2,
       "fwimage sign: --rsa: " + p256 + ": not an RSA key"},
      {"RSA key above 3072 bits",
       {"sign", elf, out, "--rsa", key_fixture("rsa4096.pem"), "--fuses", dir.file("fuses.bin"),
        "--info", dir.file("fuses.bin")},
       2,
       "fwimage sign: --rsa: " + key_fixture("rsa4096.pem") +
           ": more than 3072 bits do not fit the header"},
      {"blobs of different length",
       {"sign", elf, out, "--ecdsa", p256, "--swap", dir.file("from.bin"), dir.file("to14.bin")},
       1,
       "fwimage sign: --swap: " + dir.file("from.bin") + " holds 13 bytes, " +
           dir.file("to14.bin") + " 14: blobs must be of the same length"},
      {"blob not in the image",
       {"sign", elf, out, "--ecdsa", p256, "--swap", dir.file("absent.bin"),
        dir.file("absent_to.bin")},
       1,
       "fwimage sign: --swap: " + dir.file("absent.bin") + " not found in the image"},
      {"blob found twice",
       {"sign", elf, out, "--ecdsa", p256, "--swap", dir.file("twice.bin"),
        dir.file("twice_to.bin")},
       1,
       "fwimage sign: --swap: " + dir.file("twice.bin") + " found more than once in the image"},
      {"blob unreadable",
       {"sign", elf, out, "--ecdsa", p256, "--swap", missing, dir.file("to14.bin")},
       2,
       "fwimage sign: " + missing + ": cannot open: No such file or directory"},
      {"verify with no key",
       {"verify", elf},
       2,
       "fwimage verify: nothing to check: give --rsa, --ecdsa or both"},
      {"verify RSA without blocks",
       {"verify", elf, "--rsa", rsa},
       2,
       "fwimage verify: --rsa needs --fuses and --info, or --hashes"},
      {"verify with an EC key for RSA",
       {"verify", elf, "--rsa", p256, "--hashes", elf},
       2,
       "fwimage verify: --rsa: " + p256 + ": not an RSA key"},
      {"RSA key with an even modulus",
       {"sign", elf, out, "--rsa", key_fixture("rsa_even_pub.pem"), "--fuses",
        dir.file("fuses.bin"), "--info", dir.file("fuses.bin")},
       2,
       "fwimage sign: --rsa: " + key_fixture("rsa_even_pub.pem") +
           ": its modulus is even, so it is no RSA key"},
      {"P-256 key whose scalar is zero",
       {"sign", elf, out, "--ecdsa", key_fixture("p256_zero_scalar.pem")},
       2,
       "fwimage sign: --ecdsa: " + key_fixture("p256_zero_scalar.pem") +
           ": not a P-256 private key"},
      {"verify with a key above 3072 bits",
       {"verify", elf, "--rsa", key_fixture("rsa4096_pub.pem"), "--hashes", elf},
       2,
       "fwimage verify: --rsa: " + key_fixture("rsa4096_pub.pem") +
           ": more than 3072 bits do not fit the header"},
      {"verify with an unreadable key",
       {"verify", elf, "--ecdsa", missing},
       2,
       "fwimage verify: " + missing + ": cannot open: No such file or directory"},
      {"key of another type",
       {"key", dir.file("text.txt")},
       2,
       "fwimage key: " + dir.file("text.txt") + ": neither an RSA nor a P-256 key"},
      {"P-256 key without a point",
       {"key", key_fixture("p256_infinity_pub.pem")},
       2,
       "fwimage key: " + key_fixture("p256_infinity_pub.pem") + ": no public point to print"},
      {"RSA key with an even modulus for key",
       {"key", key_fixture("rsa_even_pub.pem")},
       2,
       "fwimage key: " + key_fixture("rsa_even_pub.pem") +
           ": its modulus is even, so it is no RSA key"},
      {"RSA options for a P-256 key",
       {"key", p256, "--style", "2"},
       2,
       "fwimage key: " + p256 + ": --name and --style apply to RSA keys only"},
      {"style out of range",
       {"key", rsa, "--style", "6"},
       2,
       "fwimage key: --style: '6' is not a number from 0 to 5"},
      {"name not an identifier",
       {"key", rsa, "--name", "1st"},
       2,
       "fwimage key: --name: '1st' is not a C identifier"},
      {"seal without recipient",
       {"seal", dir.file("tiny.bin"), out},
       2,
       "fwimage seal: --to KEY.pem is required"},
      {"seal to an RSA key",
       {"seal", "--to", rsa, dir.file("tiny.bin"), out},
       2,
       "fwimage seal: --to: " + rsa + ": not a P-256 key"},
      {"seal too little",
       {"seal", "--to", p256, dir.file("tiny.bin"), out},
       2,
       "fwimage seal: " + dir.file("tiny.bin") + ": 3 bytes; a sealed blob needs 4 to 2147483550"},
      {"clear prefix longer than the input",
       {"seal", "--to", p256, "--clear", "7", dir.file("text.txt"), out},
       2,
       "fwimage seal: --clear 7: " + dir.file("text.txt") + " holds only 6 bytes"},
      {"open with a public key",
       {"open", "--key", key_fixture("p256_a_pub.pem"), elf, out},
       2,
       "fwimage open: --key: " + key_fixture("p256_a_pub.pem") + ": not a P-256 private key"},
      {"open what is too short",
       {"open", "--key", p256, dir.file("fuses.bin"), out, "--clear", "500"},
       2,
       "fwimage open: --clear 500: " + dir.file("fuses.bin") +
           " holds only 415 bytes besides point and tag"},
      {"ravlet without an operation",
       {"ravlet"},
       2,
       "fwimage ravlet: missing store-key or register (see fwimage ravlet --help)"},
      {"ravlet with an unknown operation",
       {"ravlet", "erase"},
       2,
       "fwimage ravlet: unknown operation 'erase' (see fwimage ravlet --help)"},
      {"ravlet store-key of an EC key",
       {"ravlet", "store-key", p256},
       2,
       "fwimage ravlet store-key: " + p256 + ": not an RSA key"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Outcome o = fwimage(k.args);
    // A run ended by a signal does not count as an exit with a status, so an abort fails here; the
    // signal number is printed to tell the two apart.
    EXPECT_TRUE(e2e::exited_with(o, k.status)) << o.err << " signal " << o.signal;
    // Diagnostics belong on stderr alone, so that a script reading stdout does not take a refusal
    // for a result.
    EXPECT_EQ(o.out, "");
    if (!k.err.empty()) {
      // fwimage's own line comes last; only the library's diagnostics come before it.
      const std::vector<std::string> lines = e2e::lines_of(o.err);
      // This has to stop the test, since back() on an empty vector is undefined. It leaves the
      // whole test, so later rows are not run either.
      ASSERT_FALSE(lines.empty());
      // The whole line is compared, so extra words or a missing line break after the library's own
      // output show up as a difference.
      EXPECT_EQ(lines.back(), k.err);
    }
    // Checked for rows that name another output or none as well. Nothing deletes the file between
    // rows, so once a row creates it the rows after it fail too; look at the first failure.
    EXPECT_FALSE(exists(out));
  }
  // A directory fwimage may not write to: no output, and no temporary file.
  if (!root) {
    // The input is a good image, so the directory's permissions are the sole reason for the
    // refusal.
    const Outcome o = fwimage({"convert", elf, readonly + "/out.hex"});
    EXPECT_TRUE(e2e::exited_with(o, 2));
    expect_one_line(o,
                    "fwimage convert: " + readonly + "/out.hex: cannot create: Permission denied");
  }
  // Give write permission back, because without it an ordinary user could not delete anything left
  // inside.
  chmod(readonly.c_str(), 0755);
  // Looks for entries of any name, so a temporary file left beside the intended output would be
  // caught as well.
  EXPECT_TRUE(std::filesystem::is_empty(readonly));
  // The usage on no command at all goes to stderr.
  EXPECT_EQ(fwimage({}).err.rfind("Usage: fwimage COMMAND", 0), 0u);
}

// A write that fails leaves neither a partial file nor the temporary one:
// the file size limit makes the writes fail (EFBIG, with SIGXFSZ ignored).
// Printed results that cannot be written are an output error, not a success.
TEST(FwimageCommandLine, UnwritableStandardOutputIsAnError) {
  const test::TempDir dir;
  // The redirection 2> empties this file at the start of each run, so it holds the messages of the
  // latest run alone.
  const std::string err = dir.file("err.txt");
  const std::vector<std::string> runs = {
      "crc " + elf_fixture("arm.elf"),
      "info " + elf_fixture("arm.elf"),
      "--version",
  };
  for (const std::string& args : runs) {
    SCOPED_TRACE(args);
    // A shell is used for its redirections. /dev/full opens without complaint, but each write to
    // it fails with ENOSPC. Since buffered output may reach the device only at the final flush, a
    // program that ignores errors at that point would report success here.
    const int status =
        std::system((std::string(FWIMAGE_BIN) + " " + args + " >/dev/full 2>" + err).c_str());
    // system() returns a wait status, not an exit code, and WEXITSTATUS has a meaning only after
    // WIFEXITED has said yes.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // The message starts with plain "fwimage:" even for crc and info, unlike the refusals that
    // name their command. The reason comes from strerror, so the comparison follows the C
    // library's wording.
    EXPECT_EQ(test::read_text(err),
              "fwimage: standard output: cannot write: " + std::string(strerror(ENOSPC)) + "\n");
  }
}

// Lets the output file be created and then makes writing it fail, unlike the refusals above, where
// creating it already fails.
TEST(FwimageCommandLine, FailedWriteLeavesNoFile) {
  const test::TempDir dir;
  const std::string out = dir.file("out.hex");
  // An ignored signal stays ignored across exec, so the trap still holds in fwimage and the write
  // returns an error where SIGXFSZ would have killed the process. The limit is one block, 512 or
  // 1024 bytes depending on the shell, and HEX spends more than two characters on each image byte,
  // so the output passes it. Because exec replaces the shell, the status and stderr are fwimage's
  // own.
  const Outcome o = e2e::run({"/bin/sh", "-c",
                              "trap '' XFSZ; ulimit -f 1; exec " + std::string(FWIMAGE_BIN) +
                                  " convert --pad 0 " + elf_fixture("arm.elf") + " " + out});
  EXPECT_TRUE(e2e::exited_with(o, 2)) << o.err;
  EXPECT_EQ(o.err, "fwimage convert: " + out + ": cannot write: File too large\n");
  // The directory was made for this test and nothing else is put in it, so one look rules out a
  // partial out.hex and a temporary file under any other name.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A file that OUT names is replaced by a whole new file, as a rename would:
// the old bytes never show through, other names of the old file keep it, and
// a directory there is refused. No temporary file is left behind. (Links,
// FIFOs and device nodes: fwimage_output_test.cc.)
TEST(FwimageCommandLine, OutputReplacesWhatTheNameHeld) {
  const test::TempDir dir;
  const std::string elf = elf_fixture("arm.elf");
  // A conversion to a name that was free gives the reference for both the contents and the file
  // mode that a replaced file must have.
  const std::string fresh = dir.file("fresh.bin");
  ASSERT_TRUE(e2e::exited_with(fwimage({"convert", elf, fresh}), 0));
  const Bytes expected = test::read_file(fresh);
  // The mode of a new file depends on the umask of whoever runs the test, so it is taken from a
  // real file and not written down as a constant.
  struct stat fresh_st {};
  ASSERT_EQ(stat(fresh.c_str(), &fresh_st), 0);
  // Were the old file overwritten in place without being cut, its last 5000 bytes would remain and
  // the comparison of contents would fail.
  const Bytes old(expected.size() + 5000, 0xA5);  // longer than the new file
  const std::string out = dir.file("out.bin");
  const std::string other = dir.file("other.bin");
  // Lists the top level of the directory. Directory order is unspecified, hence the sort, and the
  // expected lists must be written in sorted order too.
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      found.push_back(e.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const struct Case {
    const char* name;
    // Returns void because the ASSERT macros work only in functions that return nothing. A failed
    // ASSERT in here leaves the lambda and not the test.
    std::function<void()> make;  // puts the old thing at out (and other)
  } cases[] = {
      {"a regular file", [&] { test::write_file(out, old); }},
      {"a read-only file",
       [&] {
         test::write_file(out, old);
         // The mode is set after writing, since an ordinary user could not open a 0444 file to
         // fill it. Replacing a file by rename needs write permission on the directory, not on the
         // file, so this conversion is expected to succeed.
         chmod(out.c_str(), 0444);
       }},
      {"a file with a second name",
       [&] {
         test::write_file(out, old);
         // A hard link: both names now lead to the same file, so writing through out.bin in place
         // would change other.bin as well.
         ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.make();
    const Outcome o = fwimage({"convert", elf, out});
    EXPECT_TRUE(e2e::exited_with(o, 0)) << o.err;
    EXPECT_EQ(o.err, "");
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link to a good file would not pass for a
    // regular one.
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // After the read-only row this shows that the old file's 0444 has not been carried over to the
    // new one.
    EXPECT_EQ(st.st_mode, fresh_st.st_mode);
    // In the row with two names the old file had a link count of 2. A count of 1 shows that
    // out.bin is now a separate file and no longer shares with other.bin.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(test::read_file(out), expected);
    std::vector<std::string> left = {"fresh.bin", "out.bin"};
    // True just for the row that makes the link; there the old bytes must still be readable under
    // the second name.
    if (exists(other)) {
      EXPECT_EQ(test::read_file(other), old);
      left = {"fresh.bin", "other.bin", "out.bin"};
    }
    EXPECT_EQ(names(), left);
    std::filesystem::remove(out);
    // remove() merely returns false when the name does not exist, so the rows without a second
    // name need no check. Both names must be gone before the next row, and out.bin must be free
    // for the directory made after the loop.
    std::filesystem::remove(other);
  }
  // A directory stays as it is, with what it holds.
  std::filesystem::create_directory(out);
  // With a file inside, a directory that was emptied or replaced would be noticed, not just one
  // that vanished.
  test::write_file(out + "/kept", old);
  const Outcome o = fwimage({"convert", elf, out});
  EXPECT_TRUE(e2e::exited_with(o, 2));
  expect_one_line(o, "fwimage convert: " + out + ": cannot create: Is a directory");
  EXPECT_EQ(test::read_file(out + "/kept"), old);
  // The listing does not descend, so kept is not in it, and out.bin here is the directory itself.
  // A temporary file left by the refused conversion would appear as a third name.
  EXPECT_EQ(names(), (std::vector<std::string>{"fresh.bin", "out.bin"}));
}

}  // namespace
