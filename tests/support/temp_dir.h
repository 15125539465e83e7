// A temporary directory removed with everything inside it when the fixture goes out of scope.
// Its name carries the run's mark (run_mark.h), so that a later run removes it should this one
// die before it could.
#pragma once

#include <string>

namespace vesk_service::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  void write_file(const std::string& name, const std::string& content) const;
  std::string read_file(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Creates the subdirectory `name` and returns its path.
  std::string make_directory(const std::string& name) const;
  // Creates the symbolic link `name` to `target` and returns its path.
  std::string make_link(const std::string& name, const std::string& target) const;

 private:
  std::string path_;
};

}  // namespace vesk_service::testing
