// What the updater tests share: a scripted HTTP server on 127.0.0.1, a
// temporary folder, and a minisign key pair made with Debian's minisign.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velm::desktop::updater::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One scripted answer.
struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body{};
  bool content_length = true;          // announce the body's length
  std::size_t piece = 0;               // 0: the body at once; else pieces of this size
  std::chrono::milliseconds pace{0};   // between two pieces
  bool stall_after_first_piece = false;  // then holds the connection open until the server stops
};

class LoopbackHttp {
 public:
  LoopbackHttp();
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  void route(const std::string& path, Answer answer);
  std::string url(std::string_view path) const;
  // The request targets received so far, in order.
  std::vector<std::string> targets() const;
  // The Accept header of each request, in order.
  std::vector<std::string> accepts() const;

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_stop(std::chrono::milliseconds timeout) const;  // true once stopping

  int listener_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;  // guards routes_, targets_, accepts_, workers_
  std::map<std::string, Answer> routes_;
  std::vector<std::string> targets_;
  std::vector<std::string> accepts_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A key pair and the signing of files, through the minisign program.
class MinisignKeys {
 public:
  explicit MinisignKeys(const std::filesystem::path& folder);
  // The public-key file's text.
  const std::string& public_key() const { return public_key_; }
  // The signature file's text for `data`; `legacy` signs the whole file
  // instead of its hash.
  std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy = false) const;

 private:
  std::filesystem::path folder_;
  std::string public_key_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& data);

}  // namespace velm::desktop::updater::testing
