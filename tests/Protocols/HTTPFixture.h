// Helpers for the HTTP client tests: a client made the way programs make
// one, URLs of a scripted loopback server, replies written out as bytes, and
// the request heads a server received, split apart.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "IdHTTP.h"
#include "LoopbackServer.h"
#include "MessageOf.h"

namespace httptest {

using THTTPPtr = TOwnedPtr<TIdHTTP>;

inline THTTPPtr NewHTTP() {
  return THTTPPtr(TComponent::Create<TIdHTTP>());
}

inline std::string Url(const TLoopbackServer& AServer, const std::string& APath = "/",
                       const std::string& AHost = "127.0.0.1") {
  return "http://" + AHost + ":" + std::to_string(AServer.Port()) + APath;
}

// A status line, header lines and a body, as a server sends them.
inline std::string Reply(const std::string& AStatus, const std::vector<std::string>& AHeaders = {},
                         const std::string& ABody = std::string()) {
  std::string LResult = "HTTP/1.1 " + AStatus + "\r\n";
  for (const std::string& LHeader : AHeaders) LResult += LHeader + "\r\n";
  return LResult + "\r\n" + ABody;
}

// A complete 200 reply with a length.
inline std::string Ok(const std::string& ABody, const std::vector<std::string>& AHeaders = {}) {
  std::vector<std::string> LHeaders = AHeaders;
  LHeaders.push_back("Content-Length: " + std::to_string(ABody.size()));
  return Reply("200 OK", LHeaders, ABody);
}

// The request heads in what a server received, in order (bodies between
// them are skipped when they carry a Content-Length).
struct TRequestHead {
  std::string FRequestLine;
  std::vector<std::string> FLines;
  std::string FBody;

  // The value of the first header of that name; empty when none.
  std::string Header(const std::string& AName) const {
    for (const std::string& L : FLines) {
      const auto LColon = L.find(':');
      if (LColon != std::string::npos && TextIsSame(L.substr(0, LColon), AName)) {
        std::string LValue = L.substr(LColon + 1);
        return LValue.empty() || LValue[0] != ' ' ? LValue : LValue.substr(1);
      }
    }
    return std::string();
  }
  bool Has(const std::string& AName) const {
    for (const std::string& L : FLines) {
      const auto LColon = L.find(':');
      if (LColon != std::string::npos && TextIsSame(L.substr(0, LColon), AName)) return true;
    }
    return false;
  }
};

inline std::vector<TRequestHead> SplitRequests(const std::string& AReceived) {
  std::vector<TRequestHead> LResult;
  std::string::size_type P = 0;
  while (P < AReceived.size()) {
    const auto LEnd = AReceived.find("\r\n\r\n", P);
    if (LEnd == std::string::npos) break;
    TRequestHead LHead;
    std::string LBlock = AReceived.substr(P, LEnd - P);
    std::string::size_type Q = 0;
    bool LFirst = true;
    while (Q <= LBlock.size()) {
      auto LLineEnd = LBlock.find("\r\n", Q);
      if (LLineEnd == std::string::npos) LLineEnd = LBlock.size();
      const std::string LLine = LBlock.substr(Q, LLineEnd - Q);
      if (LFirst)
        LHead.FRequestLine = LLine;
      else
        LHead.FLines.push_back(LLine);
      LFirst = false;
      Q = LLineEnd + 2;
    }
    P = LEnd + 4;
    const std::string LLength = LHead.Header("Content-Length");
    if (!LLength.empty()) {
      const std::size_t N = std::stoul(LLength);
      LHead.FBody = AReceived.substr(P, N);
      P += N;
    }
    LResult.push_back(LHead);
  }
  return LResult;
}

}  // namespace httptest
