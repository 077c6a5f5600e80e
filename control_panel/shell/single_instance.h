#pragma once
// One instance of the control panel per program folder and user. The first
// instance listens on an abstract Unix socket named after the folder; a second
// start connects to it, asks it to show its window and ends. (The framework's
// own way of passing a second start on does nothing on Linux.)
//
// The listening thread only calls `onAnotherStart`; that callback hands the
// request to the message thread.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace norix::panel {

class SingleInstance {
 public:
  // The first instance gets an object that listens until destroyed. When
  // another instance holds `key`, it is told to show itself and nullptr is
  // returned with `otherRunning` set. nullptr without `otherRunning` when the
  // socket cannot be made at all (the program then runs without the guard).
  static std::unique_ptr<SingleInstance> claim(const std::string& key, std::function<void()> onAnotherStart,
                                               bool& otherRunning);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The socket name for a program folder and the current user.
  static std::string keyFor(const std::string& programFolder);

 private:
  SingleInstance(int listenFd, int wakeFd[2], std::function<void()> onAnotherStart);
  void loop();

  int listenFd_;
  int wakeRead_;
  int wakeWrite_;
  std::function<void()> onAnotherStart_;
  std::thread thread_;
};

}  // namespace norix::panel
