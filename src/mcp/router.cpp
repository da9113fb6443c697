#include "mcp/router.hpp"

namespace vorn::mcp {

OrderedJson make_text_call_result(ToolOutcome outcome) {
  OrderedJson item;
  item["type"] = "text";
  item["text"] = std::move(outcome.text);
  OrderedJson result;
  result["content"] = OrderedJson::array({std::move(item)});
  result["isError"] = outcome.failed;
  return result;
}

PendingCall PendingCall::ready(Answer answer) {
  PendingCall p;
  p.answer_ = std::move(answer);
  return p;
}

PendingCall PendingCall::deferred(std::function<Answer()> body) {
  PendingCall p;
  p.body_ = std::move(body);
  return p;
}

Answer PendingCall::await() {
  if (!answer_) {
    answer_ = body_();
    body_ = nullptr;
  }
  return std::move(*answer_);
}

void ToolRouter::add_route(ToolRoute route) {
  std::string name = route.definition.at("name").get<std::string>();
  routes_.insert_or_assign(std::move(name), std::move(route));
}

void ToolRouter::merge(ToolRouter other) {
  for (auto& [name, route] : other.routes_) routes_.insert_or_assign(name, std::move(route));
}

const OrderedJson* ToolRouter::definition(std::string_view name) const {
  const ToolRoute* r = route(name);
  return r ? &r->definition : nullptr;
}

const ToolRoute* ToolRouter::route(std::string_view name) const {
  auto it = routes_.find(name);
  return it == routes_.end() ? nullptr : &it->second;
}

std::vector<OrderedJson> ToolRouter::definitions() const {
  // The map's order is the names' byte order.
  std::vector<OrderedJson> out;
  out.reserve(routes_.size());
  for (const auto& [name, route] : routes_) out.push_back(route.definition);
  return out;
}

Json arguments_or_empty(std::optional<Json>& arguments) {
  Json args = arguments ? std::move(*arguments) : Json::object();
  arguments.reset();
  return args;
}

ProtocolError parameter_error(const std::string& reader_text) {
  return {kInvalidParams, "failed to deserialize parameters: " + reader_text};
}

ToolOutcome run_body(const std::function<ToolOutcome()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return ToolOutcome::failure(e.what());
  }
}

}  // namespace vorn::mcp
