// Image::load_elf: copies the flash part of an ARM or RISC-V executable into the image and
// checks its entry point against the reset vector.

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "imagelib/image/image.h"
#include "imagelib/sys/endian.h"
#include "imagelib/sys/explain.h"
#include "imagelib/sys/fd.h"
#include "imagelib/sys/verbose.h"
#include "imagelib/sys/whole_file.h"

namespace {

// Run-time addresses a loaded range may occupy; the buffer covers only the first 512 KiB.
constexpr uint64_t kWindowStart = Image::kFlashBase;
constexpr uint64_t kWindowEnd = 0x840000;
constexpr uint64_t kBufferEnd = Image::kFlashBase + Image::kSize;
constexpr int32_t kBlock = 0x800;          // images start and end on 2 KiB boundaries
constexpr int32_t kHeaderSize = 0x400;     // the vector table follows the 1 KiB header
constexpr int32_t kResetVectorAt = 0x404;  // second word of the vector table

struct ElfEnd {
  void operator()(Elf* e) const { elf_end(e); }
};
using ElfPtr = std::unique_ptr<Elf, ElfEnd>;

// [start, start + size) lies in the window; the end test is strict and cannot wrap.
bool in_flash_window(uint64_t start, uint64_t size) {
  return start >= kWindowStart && start < kWindowEnd && size < kWindowEnd - start;
}

// The whole file in one buffer of prefaulted memory, the segment bytes'
// source and libelf's. A read that fails, or a file that ends before its
// size, fails the load: a failed read is never taken for the end of the file.
bool read_whole_file(int fd, const std::string& path, PrefaultedBytes& buf) {
  const WholeFile r = read_whole(fd, buf);
  if (r.status == WholeRead::kRead) return true;
  if (r.status == WholeRead::kCannotStat) {
    fprintf(stderr, "cannot stat '%s'\n", path.c_str());
  } else if (r.status == WholeRead::kNoMemory) {
    fprintf(stderr, "cannot malloc %lu\n", static_cast<unsigned long>(r.size));
  } else {
    fprintf(stderr, "cannot read from '%s'\n", path.c_str());
  }
  return false;
}

bool has_elf_magic(const PrefaultedBytes& buf) {
  static const uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
  return buf.size() >= sizeof kMagic && std::memcmp(buf.data(), kMagic, sizeof kMagic) == 0;
}

// Widens ro_base/ro_end (and rx_base/rx_end for code) by the allocated sections in flash.
void section_pass(Elf* elf, Image& img) {
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr sh{};  // a header libelf cannot give stays zero: listed as not allocated
    gelf_getshdr(scn, &sh);
    if (verbose) {
      fprintf(stderr, "type %08x; flags %08lx ", static_cast<unsigned>(sh.sh_type),
              static_cast<unsigned long>(sh.sh_flags));
      fprintf(stderr, "%08lx(@%08lx)[%08lx] align %lu", static_cast<unsigned long>(sh.sh_addr),
              static_cast<unsigned long>(sh.sh_offset), static_cast<unsigned long>(sh.sh_size),
              static_cast<unsigned long>(sh.sh_addralign));
    }
    if (!(sh.sh_flags & SHF_ALLOC)) {
      if (verbose) fprintf(stderr, "(not alloc)\n");
      continue;
    }
    if (!in_flash_window(sh.sh_addr, sh.sh_size)) {
      if (verbose) fprintf(stderr, "(outside flash)\n");
      continue;
    }
    const uint64_t end = sh.sh_addr + sh.sh_size;
    img.ro_base = std::min(img.ro_base, static_cast<uint64_t>(sh.sh_addr));
    img.ro_end = std::max(img.ro_end, end);
    if (sh.sh_flags & SHF_EXECINSTR) {
      img.rx_base = std::min(img.rx_base, static_cast<uint64_t>(sh.sh_addr));
      img.rx_end = std::max(img.rx_end, end);
    }
    if (verbose) fprintf(stderr, "\n");
  }
}

// Copies the file bytes of one in-window segment from the flash address start on and returns
// how many landed in the buffer. Bytes below ro_base are not part of the image; bytes past the
// buffer are reported one by one.
size_t copy_segment(const uint8_t* src, uint64_t start, uint64_t size, Image& img) {
  const uint64_t end = start + size;  // in the window, so no wrap
  const uint64_t first = std::max(start, img.ro_base);
  if (first >= end) return 0;
  img.ro_end = std::max(img.ro_end, end);
  const uint64_t in_buffer_end = std::min(end, kBufferEnd);
  size_t copied = 0;
  if (first < in_buffer_end) {
    const auto lo = static_cast<int32_t>(first - Image::kFlashBase);
    const auto hi = static_cast<int32_t>(in_buffer_end - Image::kFlashBase);  // exclusive
    std::memcpy(img.mem + lo, src + (first - start), static_cast<size_t>(hi - lo));
    img.low = std::min(img.low, lo);
    img.high = std::max(img.high, hi - 1);
    copied = static_cast<size_t>(hi - lo);
  }
  for (uint64_t addr = std::max(first, kBufferEnd); addr < end; ++addr) {
    fprintf(stderr, "illegal adr %04x\n", static_cast<unsigned>(addr - Image::kFlashBase));
    img.ok = false;
  }
  return copied;
}

// Copies every segment whose load range lies in the window and counts the bytes stored. False
// for a segment whose file bytes are not all inside the file.
bool segment_pass(Elf* elf, const PrefaultedBytes& file, const std::string& path, Image& img,
                  size_t& copied) {
  GElf_Phdr ph;
  for (int i = 0; gelf_getphdr(elf, i, &ph) != nullptr; ++i) {
    if (verbose) {
      fprintf(stderr, "phdr %08lx(@%08lx) [%08lx/%08lx]", static_cast<unsigned long>(ph.p_vaddr),
              static_cast<unsigned long>(ph.p_paddr), static_cast<unsigned long>(ph.p_filesz),
              static_cast<unsigned long>(ph.p_memsz));
    }
    if (!in_flash_window(ph.p_paddr, ph.p_filesz)) {
      if (verbose) fprintf(stderr, " (outside flash, skipped)\n");
      continue;
    }
    if (verbose) fprintf(stderr, "\n");
    if (ph.p_offset > file.size() || ph.p_filesz > file.size() - ph.p_offset) {
      fprintf(stderr, "segment %d lies outside the file '%s'\n", i, path.c_str());
      return false;
    }
    copied += copy_segment(file.data() + ph.p_offset, ph.p_paddr, ph.p_filesz, img);
  }
  return true;
}

// Turns the copied range into the image bounds: whole 2 KiB blocks, header first.
void finish_bounds(Image& img) {
  img.low &= ~(kBlock - 1);
  img.base = img.low;
  img.ro_base = Image::kFlashBase + static_cast<uint64_t>(img.low);
  img.rx_base = img.ro_base + kHeaderSize;
  img.high = (img.high + 1 + kBlock - 1) / kBlock * kBlock;  // just past the highest byte
}

void print_summary(const Image& img, const GElf_Ehdr& eh) {
  fprintf(stderr, "Rounded image size %lu\n", static_cast<unsigned long>(img.high - img.low));
  fprintf(stderr, "ro_base %08lx..%08lx\n", static_cast<unsigned long>(img.ro_base),
          static_cast<unsigned long>(img.ro_end));
  fprintf(stderr, "rx_base %08lx..%08lx\n", static_cast<unsigned long>(img.rx_base),
          static_cast<unsigned long>(img.rx_end));
  fprintf(stderr, "entry   %08lx\n", static_cast<unsigned long>(eh.e_entry));
  fprintf(stderr, "machine %08x\n", static_cast<unsigned>(eh.e_machine));
}

bool entry_matches_vector(const Image& img, const GElf_Ehdr& eh) {
  const uint32_t vector = load_le32(img.mem + img.base + kResetVectorAt);
  if (static_cast<uint64_t>(vector) == eh.e_entry) return true;
  fprintf(stderr, "Elf entry point 0x%08lx != start vector 0x%08x\n",
          static_cast<unsigned long>(eh.e_entry), vector);
  fprintf(stderr, "Perhaps you forgot DECLARE_VECTORS()?\n");
  fprintf(stderr, "Or your .ld file does not have same entry as in the vector table?\n");
  // The macro is the vendor SDK's, not ours: say what it stands for.
  if (stderr_is_terminal()) {
    fprintf(stderr,
            "  (DECLARE_VECTORS() is no macro here: the vector table must start 0x400 past the "
            "image's start, its second word the ELF entry point; see examples/firmware)\n");
  }
  return false;
}

bool load_from_elf(Elf* elf, const PrefaultedBytes& file, const std::string& path, Image& img) {
  GElf_Ehdr eh;
  if (elf == nullptr || gelf_getehdr(elf, &eh) == nullptr) {
    fprintf(stderr, "failed to read Ehdr\n");
    return false;
  }
  if (eh.e_machine != EM_ARM && eh.e_machine != EM_RISCV) {
    fprintf(stderr, "Elf machine type is 0x%08x, expected EM_ARM (0x%08x) or RISCV (0x000000f3)\n",
            static_cast<unsigned>(eh.e_machine), static_cast<unsigned>(EM_ARM));
    return false;
  }
  section_pass(elf, img);
  size_t copied = 0;
  if (!segment_pass(elf, file, path, img, copied)) return false;
  // With nothing copied there is no image and no vector table to check.
  if (copied == 0) {
    fprintf(stderr, "no loadable data in flash in '%s'\n", path.c_str());
    return false;
  }
  finish_bounds(img);
  if (verbose) print_summary(img, eh);
  // Only bounds a caller set before the load could put the vector table outside the buffer.
  if (img.base < 0 || img.base > Image::kSize - kResetVectorAt - 4) {
    fprintf(stderr, "start vector outside the image in '%s'\n", path.c_str());
    return false;
  }
  return entry_matches_vector(img, eh);
}

}  // namespace

bool Image::load_elf(const std::string& path) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    fprintf(stderr, "failed to open '%s'\n", path.c_str());
    explain_failure(err);
    return false;
  }
  PrefaultedBytes file;
  if (!read_whole_file(fd.get(), path, file)) return false;
  if (!has_elf_magic(file)) return false;

  if (elf_version(EV_CURRENT) == EV_NONE) fprintf(stderr, "Warning: elf library is out of date!\n");
  // libelf parses the bytes read above instead of reading the file again: its
  // own later reads could fail unseen (a section header it cannot read looks
  // like one that is not allocated). The header calls made here convert into
  // libelf's own memory; the buffer is only read.
  const ElfPtr elf(elf_memory(reinterpret_cast<char*>(file.data()), file.size()));
  return load_from_elf(elf.get(), file, path, *this);
}
