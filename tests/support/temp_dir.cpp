/*
 * Owns a fresh folder under /tmp for the life of the object and removes it, with everything
 * inside, on destruction. Its helpers join names onto that folder with file() to write, read, test
 * for, and create entries.
 */
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/require.h"
#include "support/run_mark.h"

namespace vesk_service::testing {

TempDir::TempDir() {
  // Short paths under /tmp keep socket paths well inside the sun_path limit.
  path_ = make_marked_folder("/tmp", "vesk-test");
  require(!path_.empty(), "a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are ignored, so a destructor never throws over a folder that is already gone.
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write_file(const std::string& name, const std::string& content) const {
  // Replaces any earlier content; binary mode keeps the bytes exactly as given.
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out << content;
}

std::string TempDir::read_file(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::ostringstream content;
  // A missing file reads as an empty string rather than failing.
  content << in.rdbuf();
  return content.str();
}

bool TempDir::exists(const std::string& name) const {
  std::error_code ignored;
  // Any error answers false.
  return std::filesystem::exists(file(name), ignored);
}

std::string TempDir::make_directory(const std::string& name) const {
  std::error_code error;
  // Creates missing parent folders too, and a folder that already exists is no error.
  std::filesystem::create_directories(file(name), error);
  require(!error, "creating " + file(name) + ": " + error.message());
  return file(name);
}

std::string TempDir::make_link(const std::string& name, const std::string& target) const {
  std::error_code error;
  // The target need not exist; only the link itself is created.
  std::filesystem::create_symlink(target, file(name), error);
  require(!error, "linking " + file(name) + ": " + error.message());
  return file(name);
}

}  // namespace vesk_service::testing
