// A small X client of the tests' own, on a connection of its own to the
// test display: it does to a window what a window manager would (the
// _NET_WM_PING liveness check, WM_DELETE_WINDOW) and reads the window's
// properties as a dock reads them. Under Xvfb there is no window manager to
// do it. Header-only: only the window tests link Xlib.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

// X.h names the pointer buttons Button1 to Button5, which are also the
// main window's fields; this client needs neither.
#undef Button1
#undef Button2
#undef Button3
#undef Button4
#undef Button5

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TXWindowClient {
 public:
  // Opens DISPLAY; Opened() tells whether that worked.
  TXWindowClient() : FDisplay(XOpenDisplay(nullptr)) {
    if (!FDisplay) return;
    FProtocols = XInternAtom(FDisplay, "WM_PROTOCOLS", False);
    FPing = XInternAtom(FDisplay, "_NET_WM_PING", False);
    FDelete = XInternAtom(FDisplay, "WM_DELETE_WINDOW", False);
    // A client answers a ping by sending it back to the root window, as the
    // protocol asks, where a window manager listens for it.
    XSelectInput(FDisplay, DefaultRootWindow(FDisplay), SubstructureNotifyMask);
    XSync(FDisplay, False);
  }
  ~TXWindowClient() {
    if (FDisplay) XCloseDisplay(FDisplay);
  }
  TXWindowClient(const TXWindowClient&) = delete;
  TXWindowClient& operator=(const TXWindowClient&) = delete;

  bool Opened() const { return FDisplay != nullptr; }

  // The names in the window's WM_PROTOCOLS.
  std::vector<std::string> Protocols(Window AWindow) {
    std::vector<std::string> LNames;
    Atom* LAtoms = nullptr;
    int LCount = 0;
    if (XGetWMProtocols(FDisplay, AWindow, &LAtoms, &LCount)) {
      for (int i = 0; i < LCount; ++i) {
        char* LName = XGetAtomName(FDisplay, LAtoms[i]);
        if (LName) LNames.push_back(LName);
        XFree(LName);
      }
      XFree(LAtoms);
    }
    return LNames;
  }

  // WM_CLASS as "instance/class"; empty when the window has none.
  std::string WindowClass(Window AWindow) {
    XClassHint LHint{};
    if (!XGetClassHint(FDisplay, AWindow, &LHint)) return std::string();
    std::string LResult =
        std::string(LHint.res_name ? LHint.res_name : "") + "/" + (LHint.res_class ? LHint.res_class : "");
    XFree(LHint.res_name);
    XFree(LHint.res_class);
    return LResult;
  }

  // Sends one _NET_WM_PING and waits for its answer; the time it took, or
  // nothing when no answer came within ATimeout.
  std::optional<std::chrono::microseconds> Ping(Window AWindow, std::chrono::milliseconds ATimeout) {
    // The timestamp field tells this ping's answer from a late one.
    const long LStamp = ++FStamp;
    XEvent LEvent{};
    LEvent.xclient.type = ClientMessage;
    LEvent.xclient.window = AWindow;
    LEvent.xclient.message_type = FProtocols;
    LEvent.xclient.format = 32;
    LEvent.xclient.data.l[0] = static_cast<long>(FPing);
    LEvent.xclient.data.l[1] = LStamp;
    LEvent.xclient.data.l[2] = static_cast<long>(AWindow);
    const auto LStart = std::chrono::steady_clock::now();
    XSendEvent(FDisplay, AWindow, False, NoEventMask, &LEvent);
    XFlush(FDisplay);
    const auto LDeadline = LStart + ATimeout;
    for (;;) {
      while (XPending(FDisplay)) {
        XEvent LAnswer;
        XNextEvent(FDisplay, &LAnswer);
        if (LAnswer.type == ClientMessage && LAnswer.xclient.message_type == FProtocols &&
            static_cast<Atom>(LAnswer.xclient.data.l[0]) == FPing && LAnswer.xclient.data.l[1] == LStamp &&
            static_cast<Window>(LAnswer.xclient.data.l[2]) == AWindow)
          return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                       LStart);
      }
      const auto LLeft =
          std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - std::chrono::steady_clock::now());
      if (LLeft.count() <= 0) return std::nullopt;
      pollfd LPoll{ConnectionNumber(FDisplay), POLLIN, 0};
      poll(&LPoll, 1, static_cast<int>(LLeft.count()));
    }
  }

  // Asks the window to close, as a window manager's close button does.
  void SendDeleteWindow(Window AWindow) {
    XEvent LEvent{};
    LEvent.xclient.type = ClientMessage;
    LEvent.xclient.window = AWindow;
    LEvent.xclient.message_type = FProtocols;
    LEvent.xclient.format = 32;
    LEvent.xclient.data.l[0] = static_cast<long>(FDelete);
    LEvent.xclient.data.l[1] = CurrentTime;
    XSendEvent(FDisplay, AWindow, False, NoEventMask, &LEvent);
    XFlush(FDisplay);
  }

 private:
  Display* FDisplay;
  Atom FProtocols = None;
  Atom FPing = None;
  Atom FDelete = None;
  long FStamp = 0;
};

// Pings a window from a thread of its own every AInterval until it is
// stopped, recording each answer's time; a ping without an answer within
// ATimeout counts as lost.
class TPinger {
 public:
  TPinger(Window AWindow, std::chrono::milliseconds AInterval, std::chrono::milliseconds ATimeout)
      : FThread([this, AWindow, AInterval, ATimeout] {
          TXWindowClient LClient;
          if (!LClient.Opened()) {
            FOpenFailed = true;
            return;
          }
          while (!FStop) {
            const auto LNext = std::chrono::steady_clock::now() + AInterval;
            std::optional<std::chrono::microseconds> LTime = LClient.Ping(AWindow, ATimeout);
            {
              std::lock_guard<std::mutex> LLock(FLock);
              if (LTime)
                FTimes.push_back(*LTime);
              else
                ++FLost;
            }
            std::this_thread::sleep_until(LNext);
          }
        }) {}
  ~TPinger() { Stop(); }
  TPinger(const TPinger&) = delete;
  TPinger& operator=(const TPinger&) = delete;

  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  bool OpenFailed() const { return FOpenFailed; }
  std::vector<std::chrono::microseconds> Times() const {
    std::lock_guard<std::mutex> LLock(FLock);
    return FTimes;
  }
  int Lost() const {
    std::lock_guard<std::mutex> LLock(FLock);
    return FLost;
  }

 private:
  std::atomic<bool> FStop{false};
  std::atomic<bool> FOpenFailed{false};
  mutable std::mutex FLock;
  std::vector<std::chrono::microseconds> FTimes;
  int FLost = 0;
  std::thread FThread;
};

}  // namespace testsupport
