// Tyra type declarations from the JSON Schemas of output contracts. Best
// effort: whatever is not understood becomes `mixed`, and nothing fails.
#include <set>

#include <nlohmann/json.hpp>

#include "binding_generator/naming.hpp"
#include "binding_generator/typescript.hpp"

namespace vorn::binding_generator {

namespace {

using nlohmann::json;

const json* member(const json& value, const char* key) {
  // A schema may be a bare `true` or `false`; the object check makes those, like other
  // non-objects, read as having no members. The result points into `value` and is good only while
  // that stays alive and unchanged.
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " | ";
    out += p;
  }
  return out;
}

// `expanding` holds the definitions on the current expansion path: a
// reference that leads back into one of them would never end, so it renders
// as `mixed` there.
std::string render_schema_type(const json& schema, const json& defs, std::set<std::string>& expanding) {
  // A string `$ref` settles the type alone; keywords beside it are not read. Only its last segment
  // counts: `#/$defs/Item` looks up `Item` directly in `defs`.
  if (const json* ref = member(schema, "$ref"); ref && ref->is_string()) {
    const std::string text = ref->get<std::string>();
    const auto slash = text.rfind('/');
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    const json* target = member(defs, name.c_str());
    if (!target || expanding.count(name)) return "mixed";
    expanding.insert(name);
    std::string out = render_schema_type(*target, defs, expanding);
    // Taken off again so that a sibling can expand the same definition; only nesting is cut. With
    // `Tree` an array whose items refer to `Tree`, a property that refers to `Tree` becomes
    // `Array<mixed>`.
    expanding.erase(name);
    return out;
  }
  if (const json* values = member(schema, "enum"); values && values->is_array()) {
    std::vector<std::string> texts;
    for (const auto& v : *values) {
      if (v.is_string()) texts.push_back(string_literal(Language::TypeScript, v.get<std::string>()));
    }
    // An enum without strings, such as [1, 2], falls through to the forms below, where a `type` of
    // `integer` gives `number`.
    if (!texts.empty()) return join(texts);
  }
  if (const json* one = member(schema, "oneOf"); one && one->is_array() && !one->empty()) {
    std::vector<std::string> texts;
    for (const auto& element : *one) {
      const json* c = member(element, "const");
      texts.push_back(c && c->is_string() ? string_literal(Language::TypeScript, c->get<std::string>())
                                          : render_schema_type(element, defs, expanding));
    }
    return join(texts);
  }
  if (const json* any = member(schema, "anyOf"); any && any->is_array()) {
    std::vector<std::string> texts;
    for (const auto& element : *any) {
      const json* t = member(element, "type");
      // The null alternative is left out, so string or null gives `string`. When nothing else
      // remains, the schema falls through to its `type`.
      if (t && t->is_string() && *t == "null") continue;
      texts.push_back(render_schema_type(element, defs, expanding));
    }
    if (!texts.empty()) return join(texts);
  }
  const json* type = member(schema, "type");
  if (type && type->is_array()) {
    std::vector<std::string> texts;
    for (const auto& t : *type) {
      if (!t.is_string() || t == "null") continue;
      // Wrapped as a schema of its own so that the single-name mapping below serves lists too:
      // ["string", "integer"] gives `string | number`.
      texts.push_back(render_schema_type(json{{"type", t}}, defs, expanding));
    }
    return texts.empty() ? "mixed" : join(texts);
  }
  if (type && type->is_string()) {
    const std::string name = type->get<std::string>();
    if (name == "array") {
      const json* items = member(schema, "items");
      return "Array<" + (items ? render_schema_type(*items, defs, expanding) : "mixed") + ">";
    }
    if (name == "string" || name == "boolean" || name == "null") return name;
    if (name == "number" || name == "integer") return "number";
  }
  // Nested objects end here too, even with `properties`: fields are spelled out only at the top of
  // a declaration, by render_contract_type.
  return "mixed";
}

void render_contract_type(const std::string& name, const json& schema, const json& defs,
                          std::string& out) {
  std::set<std::string> expanding;
  const json* properties = member(schema, "properties");
  if (properties && properties->is_object() && !properties->empty()) {
    std::set<std::string> required;
    if (const json* r = member(schema, "required"); r && r->is_array()) {
      for (const auto& v : *r) {
        if (v.is_string()) required.insert(v.get<std::string>());
      }
    }
    out += "export type " + name + " = {|\n";
    for (const auto& [key, value] : properties->items()) {
      // Fields are read-only (`+`), and one not listed in `required` gets `?`: an optional integer
      // `count` becomes `+count?: number,`.
      out += "  +" + key + (required.count(key) ? "" : "?") + ": " +
             render_schema_type(value, defs, expanding) + ",\n";
    }
    out += "|};\n\n";
    return;
  }
  out += "export type " + name + " = " + render_schema_type(schema, defs, expanding) + ";\n\n";
}

}  // namespace

std::string render_contract_types(const std::vector<OutputContractSpec>& contracts) {
  std::string out;
  for (const auto& contract : contracts) {
    if (!contract.schema) continue;
    // With exceptions turned off, malformed text comes back as a discarded value, so one bad
    // schema costs only its own contract's types.
    const json root = json::parse(*contract.schema, nullptr, false);
    if (root.is_discarded()) continue;
    json defs = json::object();
    // `$defs` wins when both spellings are present; the two are not merged. With neither, `defs`
    // stays an empty object and references render as `mixed`.
    if (const json* d = member(root, "$defs")) defs = *d;
    else if (const json* d2 = member(root, "definitions")) defs = *d2;
    render_contract_type(contract.type_name, root, defs, out);
    if (defs.is_object()) {
      // Definitions are also declared under their own keys, after the contract, although
      // references to them are expanded in place and do not use those names.
      for (const auto& [key, value] : defs.items()) render_contract_type(key, value, defs, out);
    }
  }
  return out;
}

}  // namespace vorn::binding_generator
