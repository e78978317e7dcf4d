/*
 * Offers the alert operations as REST calls, each described by a constant naming its HTTP method
 * and its URL field in Configurations. A function opens an OperationCall, fills the URL
 * placeholders with id(), and sends only if each step succeeded; a failed step ends in nullopt.
 * Only the comment operation builds a body.
 */
#include "alert_management.h"

#include "json_text.h"
#include "request.h"

namespace telora {
namespace {

using detail::BodyWriter;
using detail::HeaderOrder;
using detail::Method;
using detail::Operation;
using detail::OperationCall;

// Reads and resets send no body; the reads send no Content-Type either.
constexpr Operation kGetListOfAlerts{"getListOfAlerts", Method::Get, &Configurations::get_list_of_alerts,
                                     detail::Token::User, HeaderOrder::AuthorizationOnly};
constexpr Operation kGetAlertInformation{"getAlertInformation", Method::Get, &Configurations::get_alert_information,
                                         detail::Token::User, HeaderOrder::AuthorizationOnly};
constexpr Operation kResetAlert{"resetAlert", Method::Put, &Configurations::reset_alert};
constexpr Operation kUpdateAlertStatus{"updateAlertStatus", Method::Put, &Configurations::update_alert_status};
constexpr Operation kAddCommentToAlert{"addCommentToAlert", Method::Post, &Configurations::add_comment_to_alert};

}  // namespace

std::optional<std::string> getListOfAlerts() { return OperationCall(kGetListOfAlerts).send(); }

// The id has to be placed before send(), and the conditional keeps a request with an unfilled URL
// from going out.
std::optional<std::string> getAlertInformation(TextArg alertId) {
  OperationCall call(kGetAlertInformation);
  return call.id("alert_id", alertId) ? call.send() : std::nullopt;
}

std::optional<std::string> resetAlert(TextArg alertId) {
  OperationCall call(kResetAlert);
  return call.id("alert_id", alertId) ? call.send() : std::nullopt;
}

// The three checks run left to right and stop at the first failure, so a missing alert id is
// handled before the status is looked at.
std::optional<std::string> updateAlertStatus(TextArg alertId, TextArg status_name) {
  OperationCall call(kUpdateAlertStatus);
  // The status goes only into the URL: a template without its place would drop it and still succeed.
  return call.id("alert_id", alertId) && call.id("status_name", status_name) &&
                 call.require(call.templateHolds("{status_name}"), "URL template has no {status_name} placeholder")
             ? call.send()
             : std::nullopt;
}

// The check on user and comment must pass before the body is built, since both are dereferenced
// there. It asks whether they are present, not what they hold.
std::optional<std::string> addCommentToAlert(TextArg alertId, TextArg user, std::int64_t timestamp, TextArg comment) {
  OperationCall call(kAddCommentToAlert);
  // The comment's texts are checked before the id goes into the URL.
  if (!call.require(user && comment, "Mandatory parameters cannot be NULL") || !call.id("alert_id", alertId)) {
    return std::nullopt;
  }
  // The comment is sent as an array of one object: user "u1", timestamp 1000 and comment "ok" give
  // one element with "user" u1, "timestamp" 1000 and "text" ok.
  return call.send(BodyWriter()
                       .beginArray()
                       .beginObject()
                       .member("user", *user)
                       .numberMember("timestamp", timestamp)
                       .member("text", *comment)
                       .endObject()
                       .endArray()
                       .take());
}

}  // namespace telora
