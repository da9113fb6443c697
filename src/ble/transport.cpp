/*
 * Builds each link error through a named factory that keeps the bare detail as payload and hands
 * the base Error a full sentence made from it. Callers can thus branch on the kind, show the
 * sentence, or print the compact form from debug_text. The private constructor makes these
 * factories the way to get a new BleError.
 */
#include "ble/transport.hpp"

#include "util/debug_text.hpp"

namespace vorn::ble {

BleError BleError::not_available() {
  return {Kind::NotAvailable, {}, "BLE not available on this platform or feature not enabled"};
}
BleError BleError::scan_failed(const std::string& text) {
  return {Kind::ScanFailed, text, "BLE scan failed: " + text};
}
BleError BleError::connection_failed(const std::string& text) {
  return {Kind::ConnectionFailed, text, "connection failed: " + text};
}
BleError BleError::service_discovery(const std::string& text) {
  return {Kind::ServiceDiscovery, text, "service discovery failed: " + text};
}
BleError BleError::characteristic_not_found(const std::string& text) {
  return {Kind::CharacteristicNotFound, text, "characteristic not found: " + text};
}
BleError BleError::write_failed(const std::string& text) {
  return {Kind::WriteFailed, text, "BLE write failed: " + text};
}
BleError BleError::read_failed(const std::string& text) {
  return {Kind::ReadFailed, text, "BLE read failed: " + text};
}
BleError BleError::mtu_failed(const std::string& text) {
  return {Kind::MtuFailed, text, "MTU negotiation failed: " + text};
}
BleError BleError::disconnected() {
  return {Kind::Disconnected, {}, "device disconnected"};
}
BleError BleError::timeout(const std::string& text) {
  return {Kind::Timeout, text, "timeout waiting for " + text};
}

std::string BleError::debug_text() const {
  // Indexed by the numeric value of Kind, so the names must stay in the enumerators' order:
  // Timeout is 9 and picks the tenth entry.
  static constexpr const char* kNames[] = {
      "NotAvailable",           "ScanFailed",  "ConnectionFailed", "ServiceDiscovery",
      "CharacteristicNotFound", "WriteFailed", "ReadFailed",       "MtuFailed",
      "Disconnected",           "Timeout"};
  std::string name = kNames[static_cast<int>(kind_)];
  // The kind decides, not an empty payload: scan_failed with empty text still gets its
  // parentheses.
  if (kind_ == Kind::NotAvailable || kind_ == Kind::Disconnected) return name;
  return name + "(" + util::debug_quote(payload_) + ")";
}

}  // namespace vorn::ble
