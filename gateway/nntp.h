// The NNTP reply codes and command words the gateway uses, in one place.
#pragma once

namespace gateway::nntp {

// Reply prefixes the session tests; a reply "begins with" one when its first bytes match.
constexpr const char* kGreetingOk = "20";         // 200 posting allowed, 201 no posting
constexpr const char* kReaderReady = "200";       // MODE READER accepted
constexpr const char* kReaderReadyNoPost = "201";  // MODE READER accepted, no posting
constexpr const char* kGroupSelected = "211";
constexpr const char* kAuthRequired = "480";
constexpr const char* kPasswordRequired = "381";
constexpr const char* kAuthAccepted = "281";
constexpr const char* kArticleFollows = "22";  // 220, 221, 222, 223

constexpr const char* kModeReader = "MODE READER";
constexpr const char* kGroup = "GROUP ";
constexpr const char* kAuthUser = "AUTHINFO USER ";
constexpr const char* kAuthPass = "AUTHINFO PASS ";
constexpr const char* kArticle = "ARTICLE ";
constexpr const char* kQuit = "QUIT";

// A news server that sends nothing for this long has stopped answering.
constexpr int kReplyTimeoutMs = 60 * 1000;
// A reply that has not begun to arrive after this long lets the pass hand over
// finished articles meanwhile.
constexpr int kIdleMs = 20;
// ARTICLE commands sent ahead of the reply being read. The replies wait in the
// connection's buffers, so memory does not grow with the window; the round trips do not
// add up one after another.
constexpr int kArticleWindow = 32;

}  // namespace gateway::nntp
