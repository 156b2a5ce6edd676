#pragma once

// The subcommands of fwimage, one entry point each: argv[0] is the
// subcommand's name, the result the exit status.

namespace fwimage {

int run_info(int argc, char* argv[]);
int run_crc(int argc, char* argv[]);
int run_convert(int argc, char* argv[]);
int run_sign(int argc, char* argv[]);
int run_verify(int argc, char* argv[]);
int run_key(int argc, char* argv[]);
int run_keygen(int argc, char* argv[]);
int run_seal(int argc, char* argv[]);
int run_open(int argc, char* argv[]);
int run_ravlet(int argc, char* argv[]);
int run_tokens(int argc, char* argv[]);

}  // namespace fwimage
