// Build-time generator: Brotli-compresses files into a C++ source holding a table sorted by path.
//
//   zelk-embed-assets OUT.cpp TABLE ROOT FILE...
//
// Each FILE is relative to ROOT; its key in the table is "/" + FILE. The output names the table TABLE
// and its length TABLE_count, both in namespace zelk::shell, of type asset_record (shell/assets.hpp).
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct entry {
  std::string key;
  std::string packed;
  std::size_t unpacked = 0;
};

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string compress(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

// A C++ key literal: keys come from file names, so anything but plain printable ASCII is escaped.
std::string key_literal(const std::string& key) {
  std::string out = "\"";
  for (unsigned char c : key) {
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: zelk-embed-assets OUT.cpp TABLE ROOT FILE...\n";
    return 2;
  }
  const std::string out_path = argv[1];
  const std::string table = argv[2];
  const std::string root = argv[3];
  std::vector<entry> entries;
  for (int i = 4; i < argc; ++i) {
    entry e;
    std::string rel = argv[i];
    e.key = "/" + rel;
    std::string data;
    if (!read_file(root + "/" + rel, data)) {
      std::cerr << "zelk-embed-assets: cannot read " << root << "/" << rel << "\n";
      return 1;
    }
    e.unpacked = data.size();
    e.packed = compress(data);
    if (e.packed.empty()) {
      std::cerr << "zelk-embed-assets: cannot compress " << rel << "\n";
      return 1;
    }
    entries.push_back(std::move(e));
  }
  // Sorted by key so the lookup is a binary search with no allocation.
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.key < b.key; });

  std::ostringstream src;
  src << "// Generated at build time by zelk-embed-assets: do not edit.\n#include \"shell/assets.hpp\"\n\n";
  src << "namespace zelk::shell {\nnamespace {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    src << "const unsigned char body" << i << "[] = {";
    const std::string& p = entries[i].packed;
    for (std::size_t j = 0; j < p.size(); ++j) {
      if (j % 32 == 0) src << "\n";
      src << static_cast<unsigned>(static_cast<unsigned char>(p[j])) << ',';
    }
    src << "\n};\n";
  }
  src << "}  // namespace\n\n";
  src << "extern const asset_record " << table << "[];\nextern const std::size_t " << table << "_count;\n";
  src << "const asset_record " << table << "[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    src << "    {" << key_literal(entries[i].key) << ", body" << i << ", sizeof body" << i << ", "
        << entries[i].unpacked << "},\n";
  }
  if (entries.empty()) src << "    {\"\", nullptr, 0, 0},\n";
  src << "};\nconst std::size_t " << table << "_count = " << entries.size() << ";\n\n}  // namespace zelk::shell\n";

  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << src.str();
  if (!out) {
    std::cerr << "zelk-embed-assets: cannot write " << out_path << "\n";
    return 1;
  }
  return 0;
}
