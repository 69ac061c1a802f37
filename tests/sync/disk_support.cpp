/*
 * Builds test archives by generating a Python script with one add() call per entry and running it.
 * Names and data travel as hex, so quotes, line breaks and invalid UTF-8 cannot break the script.
 */
#include "disk_support.hpp"

#include <stdexcept>

namespace disktest {

namespace {
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char would index before the digit table; 'a' (0x61) becomes "61".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
}  // namespace

void python_zip(const fs::path& archive, const std::vector<PyEntry>& entries) {
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "def add(name, data, mode, deflate):\n"
      "    i = zipfile.ZipInfo(bytes.fromhex(name).decode('utf-8', 'surrogateescape'))\n"
      "    i.compress_type = zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED\n"
      "    if mode:\n"
      "        i.create_system = 3\n"
      "        i.external_attr = mode << 16\n"
      "    else:\n"
      "        i.create_system = 0\n"
      "        i.external_attr = 0x10 if i.filename.endswith('/') else 0\n"
      "    z.writestr(i, bytes.fromhex(data))\n";
  for (const auto& e : entries) {
    script += "add('" + hex(e.name) + "', '" + hex(e.data) + "', " + std::to_string(e.mode) + ", " +
              (e.deflate ? "True" : "False") + ")\n";
  }
  script += "z.close()\n";
  // Appends to the full name: x.zip gives x.zip.py beside it.
  fs::path py = archive;
  py += ".py";
  write_file(py, script);
  if (run("/usr/bin/python3 -W ignore " + quote(py) + " " + quote(archive)) != 0) {
    throw std::runtime_error("python zipfile failed");
  }
  fs::remove(py);
}

}  // namespace disktest
