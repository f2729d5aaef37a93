// The library check as the owner sees it from this computer: its object in
// the loopback status, and the endpoint that shows it and starts a check.
#include "pc/server/server.hpp"

namespace tw::server {

json::Value libraryCheckJSON(const verify::LibraryCheckSnapshot& s) {
  json::Value last = nullptr;
  if (s.Last) {
    json::Array problems;
    for (const index::CheckProblem& p : s.Last->Problems) {
      problems.push_back(json::Value(json::Object{{"kind", p.Kind}, {"name", p.Name}}));
    }
    last = json::SortedByKey({{"started_at", s.Last->StartedAt},
                              {"finished_at", s.Last->FinishedAt},
                              {"intact", s.Last->Intact},
                              {"changed", s.Last->Changed},
                              {"missing", s.Last->Missing},
                              {"unreadable", s.Last->Unreadable},
                              {"unindexed", s.Last->Unindexed},
                              {"problems", std::move(problems)}});
  }
  return json::SortedByKey(
      {{"running", s.Running}, {"checked", s.Checked}, {"total", s.Total}, {"last", std::move(last)}});
}

// GET shows the check's state; POST starts a check now (202, "started"
// false when one is already running). The caller checks of the other
// loopback-only endpoints apply.
Response Server::handleLibraryCheck(Request& req) {
  const std::string& rid = req.RequestID;
  if (!isLoopback(req.Peer()) || !sameOriginLoopback(req, req.Method() == "POST")) {
    return writeAPIError(403, "forbidden", "Forbidden.", rid);
  }
  if (req.Method() != "GET" && req.Method() != "POST") return invalidRequest(rid);
  if (!deps_.LibraryCheckStatus || !deps_.LibraryCheckStart) {
    return writeAPIError(503, "library_check_unavailable", "Library check is unavailable.", rid);
  }
  if (req.Method() == "POST") {
    const bool started = deps_.LibraryCheckStart();
    return writeJSON(202, json::Value(json::SortedByKey({{"started", started},
                                                         {"library_check", libraryCheckJSON(deps_.LibraryCheckStatus())},
                                                         {"request_id", rid}})));
  }
  return writeJSON(200, json::Value(json::SortedByKey(
                            {{"library_check", libraryCheckJSON(deps_.LibraryCheckStatus())}, {"request_id", rid}})));
}

}  // namespace tw::server
