// Checks the built module file itself: what it exports, that it imports
// nothing, and that its code uses no 512-bit registers.
#include <elf.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "test_util.h"

namespace {

// Checks the built module as a file, without loading it. Two tests read its bytes into an image
// and follow the ELF64 headers from there: the file header gives the section table, and a section
// gives its entries and, for symbols, the table holding their names. The third test instead runs a
// disassembler on the same path and scans its text. Every pointer the image hands out points into
// its own byte vector, so the image must outlive them and the vector must not change.
struct ElfImage {
  std::vector<unsigned char> bytes;
  const Elf64_Ehdr* header() const { return reinterpret_cast<const Elf64_Ehdr*>(bytes.data()); }
  const Elf64_Shdr* section(size_t i) const {
    return reinterpret_cast<const Elf64_Shdr*>(bytes.data() + header()->e_shoff + i * header()->e_shentsize);
  }
  // Returns the first section of that type, or null if there is none, so callers assert on the
  // result before using it.
  const Elf64_Shdr* FindSection(uint32_t type) const {
    for (size_t i = 0; i < header()->e_shnum; ++i)
      if (section(i)->sh_type == type) return section(i);
    return nullptr;
  }
  const char* String(const Elf64_Shdr* strtab, size_t offset) const {
    return reinterpret_cast<const char*>(bytes.data() + strtab->sh_offset + offset);
  }
};

ElfImage LoadModuleImage() {
  std::ifstream in(JK_MODULE_PATH, std::ios::binary);
  ElfImage image{std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {})};
  // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns
  // a value.
  EXPECT_GT(image.bytes.size(), sizeof(Elf64_Ehdr));
  EXPECT_EQ(0, std::memcmp(image.bytes.data(), ELFMAG, SELFMAG));
  return image;
}

std::set<std::string> ExpectedExports() {
  std::set<std::string> names = {"module.initialize", "module.setup_extra"};
  for (const jk::JobInfo& job : jk::kJobs) {
    names.insert(std::string("module.initialize.externals.") + job.id);
    names.insert(std::string("module.initialize.statics.") + job.id);
    // A built job adds three names, any other job only the externals and statics pair.
    if (job.built) names.insert(job.id);
  }
  return names;
}

TEST(ModuleImage, ExportsExactlyTheRegistryNames) {
  ElfImage image = LoadModuleImage();
  const Elf64_Shdr* dynsym = image.FindSection(SHT_DYNSYM);
  ASSERT_NE(dynsym, nullptr);
  // For a symbol table, sh_link is the index of the string section that holds its names.
  const Elf64_Shdr* dynstr = image.section(dynsym->sh_link);
  const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.bytes.data() + dynsym->sh_offset);
  size_t count = dynsym->sh_size / sizeof(Elf64_Sym);

  std::set<std::string> exported;
  std::vector<std::string> undefined;
  // Entry 0 is the reserved null symbol. It is undefined by definition, so starting there would
  // report a false import.
  for (size_t i = 1; i < count; ++i) {
    const Elf64_Sym& s = symbols[i];
    std::string name = image.String(dynstr, s.st_name);
    if (ELF64_ST_TYPE(s.st_info) == STT_SECTION) continue;
    if (s.st_shndx == SHN_UNDEF) {
      undefined.push_back(name);
      continue;
    }
    // Local symbols and those with hidden, internal or protected visibility don't count as exports
    // here.
    if (ELF64_ST_BIND(s.st_info) != STB_LOCAL && ELF64_ST_VISIBILITY(s.st_other) == STV_DEFAULT) exported.insert(name);
  }
  EXPECT_TRUE(undefined.empty()) << "undefined symbol: " << (undefined.empty() ? "" : undefined.front());

  std::set<std::string> expected = ExpectedExports();
  // Compared in both directions, so that a failure names each missing or extra symbol.
  for (const std::string& name : expected) EXPECT_TRUE(exported.count(name)) << "missing export " << name;
  for (const std::string& name : exported) EXPECT_TRUE(expected.count(name)) << "extra export " << name;
  EXPECT_EQ(exported.size(), 2u + 2u * JK_JOB_COUNT + (expected.size() - 2u - 2u * JK_JOB_COUNT));
}

TEST(ModuleImage, NeedsNoLibrary) {
  ElfImage image = LoadModuleImage();
  const Elf64_Shdr* dynamic = image.FindSection(SHT_DYNAMIC);
  ASSERT_NE(dynamic, nullptr);
  const auto* entries = reinterpret_cast<const Elf64_Dyn*>(image.bytes.data() + dynamic->sh_offset);
  // DT_NULL ends the list, and entries may follow it as padding; the section size bounds the walk
  // as well.
  for (size_t i = 0; i < dynamic->sh_size / sizeof(Elf64_Dyn) && entries[i].d_tag != DT_NULL; ++i) {
    EXPECT_NE(entries[i].d_tag, DT_NEEDED) << "the module needs a shared library";
    EXPECT_NE(entries[i].d_tag, DT_INIT_ARRAY) << "the module runs constructors at load";
    EXPECT_NE(entries[i].d_tag, DT_TEXTREL) << "the module has text relocations";
  }
  // No interpreter and no relocation against an outside symbol.
  for (size_t i = 0; i < image.header()->e_phnum; ++i) {
    const auto* ph = reinterpret_cast<const Elf64_Phdr*>(image.bytes.data() + image.header()->e_phoff +
                                                        i * image.header()->e_phentsize);
    EXPECT_NE(ph->p_type, static_cast<uint32_t>(PT_INTERP));
  }
}

TEST(ModuleImage, CodeUsesNo512BitRegisters) {
  std::string command = std::string(JK_OBJDUMP) + " -d --no-show-raw-insn " + JK_MODULE_PATH;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[4096];
  size_t instructions = 0;
  std::vector<std::string> wide;
  while (std::fgets(line, sizeof line, pipe)) {
    std::string s = line;
    // Instruction lines have a colon and a tab after the address. Section titles and symbol labels
    // don't, so they aren't counted.
    if (s.find(":\t") == std::string::npos) continue;
    ++instructions;
    // The patterns expect AT&T register names; "{%k" catches a masked operand such as {%k3}. At
    // most five lines are kept, to keep the failure output short.
    if (s.find("zmm") != std::string::npos || s.find("%k0") != std::string::npos ||
        s.find("%k1") != std::string::npos || s.find("{%k") != std::string::npos)
      if (wide.size() < 5) wide.push_back(s);
  }
  // A failed disassembler run may have printed only part of the code, so its output isn't judged.
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_GT(instructions, 100u) << "disassembly produced too little to judge";
  for (const std::string& s : wide) ADD_FAILURE() << "512-bit or mask-register instruction: " << s;
}

}  // namespace
