#!/usr/bin/env python3
"""Reference values for the RSA tests, with Python's own integers.

  rsa_ref.py unmont N V     s = V x 2^-3072 mod N, as hex of N's byte length
  rsa_ref.py mont N S       S x 2^3072 mod N, as hex
  rsa_ref.py n0inv N BITS   -N^-1 mod 2^BITS, as hex
  rsa_ref.py rr N NAME      R^2 mod N for R = 2^(32 x words of N), as C source
  rsa_ref.py n0inv256 N NAME  -N^-1 mod 2^256, as C source
  rsa_ref.py carray N NAME COUNT  N itself as COUNT words, as C source

N, V and S are hex numbers. C source: "const uint32_t NAME[COUNT] = {...};".
"""

import sys


def words(value, count):
    return [(value >> (32 * i)) & 0xFFFFFFFF for i in range(count)]


def c_array(name, value, count):
    body = ", ".join("0x%08x" % w for w in words(value, count))
    return "const uint32_t %s[%d] = {%s};\n" % (name, count, body)


def nwords(n):
    return ((n.bit_length() + 7) // 8 + 3) // 4


def main(argv):
    op, n = argv[1], int(argv[2], 16)
    if op == "unmont":
        s = int(argv[3], 16) * pow(2 ** 3072, -1, n) % n
        sys.stdout.write("%0*x" % (2 * ((n.bit_length() + 7) // 8), s))
    elif op == "mont":
        sys.stdout.write("%x" % (int(argv[3], 16) * 2 ** 3072 % n))
    elif op == "n0inv":
        bits = int(argv[3])
        sys.stdout.write("%x" % (-pow(n, -1, 2 ** bits) % 2 ** bits))
    elif op == "rr":
        w = nwords(n)
        sys.stdout.write(c_array(argv[3], (2 ** (32 * w)) ** 2 % n, w))
    elif op == "n0inv256":
        sys.stdout.write(c_array(argv[3], -pow(n, -1, 2 ** 256) % 2 ** 256, 8))
    elif op == "carray":
        sys.stdout.write(c_array(argv[3], n, int(argv[4])))
    else:
        sys.exit("unknown operation " + op)


main(sys.argv)
