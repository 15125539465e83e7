// The peer of `vesk-ctl signing-form FILE` as a whole process: reads the file, parses it with
// RapidJSON (UTF-8 validated, as the service validates) and writes it compactly to standard
// output. Exit status 1 when the file cannot be read or parsed.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) return 1;
  std::string body;
  std::fseek(file, 0, SEEK_END);
  body.resize(static_cast<std::size_t>(std::ftell(file)));
  std::fseek(file, 0, SEEK_SET);
  const std::size_t read = std::fread(body.data(), 1, body.size(), file);
  std::fclose(file);
  if (read != body.size()) return 1;
  rapidjson::Document document;
  document.Parse<rapidjson::kParseValidateEncodingFlag>(body.data(), body.size());
  if (document.HasParseError()) return 1;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  std::fwrite(buffer.GetString(), 1, buffer.GetSize(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
