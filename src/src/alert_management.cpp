#include "alert_management.h"

#include "json_text.h"
#include "report.h"
#include "request.h"

namespace telora {
namespace {

using detail::BodyWriter;
using detail::HeaderOrder;
using detail::Method;
using detail::reportError;
using detail::Request;

// The user token's bearer for the operation, set on the request; false (reported) without one.
bool authorize(Request& request, const char* operation, Method method, detail::UrlTemplate url_template,
               HeaderOrder headers) {
  request.operation = operation;
  request.method = method;
  request.url_template = url_template;
  request.headers = headers;
  request.bearer = detail::userBearer(operation);
  return request.bearer.has_value();
}

// Without an id the URL would keep its placeholder and could only ever name the wrong alert.
bool alertIdGiven(const char* operation, TextArg alertId) {
  if (!alertId) {
    reportError("%s::Alert ID cannot be NULL", operation);
  }
  return alertId.has_value();
}

// Reads and resets send no body; the reads send no Content-Type either.
std::optional<std::string> onAlert(const char* operation, Method method, detail::UrlTemplate url_template,
                                   HeaderOrder headers, TextArg alertId) {
  Request request;
  if (!authorize(request, operation, method, url_template, headers) || !alertIdGiven(operation, alertId)) {
    return std::nullopt;
  }
  const KeyValueParams params{{"alert_id", std::string(*alertId)}};
  request.params = &params;
  return detail::perform(request);
}

}  // namespace

std::optional<std::string> getListOfAlerts() {
  Request request;
  if (!authorize(request, "getListOfAlerts", Method::Get, &Configurations::get_list_of_alerts,
                 HeaderOrder::AuthorizationOnly)) {
    return std::nullopt;
  }
  return detail::perform(request);
}

std::optional<std::string> getAlertInformation(TextArg alertId) {
  return onAlert("getAlertInformation", Method::Get, &Configurations::get_alert_information,
                 HeaderOrder::AuthorizationOnly, alertId);
}

std::optional<std::string> resetAlert(TextArg alertId) {
  return onAlert("resetAlert", Method::Put, &Configurations::reset_alert, HeaderOrder::ContentTypeThenAuthorization,
                 alertId);
}

std::optional<std::string> updateAlertStatus(TextArg alertId, TextArg status_name) {
  Request request;
  if (!authorize(request, "updateAlertStatus", Method::Put, &Configurations::update_alert_status,
                 HeaderOrder::ContentTypeThenAuthorization) ||
      !alertIdGiven("updateAlertStatus", alertId)) {
    return std::nullopt;
  }
  if (!status_name) {
    reportError("updateAlertStatus::Status Name cannot be NULL");
    return std::nullopt;
  }
  // The status goes only into the URL: a template without its place would drop it and still succeed.
  const OptionalText& url_template = configurations.update_alert_status;
  if (url_template && url_template->find("{status_name}") == std::string::npos) {
    reportError("updateAlertStatus::URL template has no {status_name} placeholder");
    return std::nullopt;
  }
  const KeyValueParams params{{"alert_id", std::string(*alertId)}, {"status_name", std::string(*status_name)}};
  request.params = &params;
  return detail::perform(request);
}

std::optional<std::string> addCommentToAlert(TextArg alertId, TextArg user, std::int64_t timestamp, TextArg comment) {
  Request request;
  if (!authorize(request, "addCommentToAlert", Method::Post, &Configurations::add_comment_to_alert,
                 HeaderOrder::ContentTypeThenAuthorization)) {
    return std::nullopt;
  }
  // The comment's texts are checked before the id goes into the URL.
  if (!user || !comment) {
    reportError("addCommentToAlert::Mandatory parameters cannot be NULL");
    return std::nullopt;
  }
  if (!alertIdGiven("addCommentToAlert", alertId)) {
    return std::nullopt;
  }
  const KeyValueParams params{{"alert_id", std::string(*alertId)}};
  request.params = &params;
  request.body = BodyWriter()
                     .beginArray()
                     .beginObject()
                     .member("user", *user)
                     .numberMember("timestamp", timestamp)
                     .member("text", *comment)
                     .endObject()
                     .endArray()
                     .take();
  return detail::perform(request);
}

}  // namespace telora
