// What a tree's own parser says of argument vectors (each after the
// program's name): "ok", or the parser's message. "vorn" is the program's
// tree as the program parses it, "fixture" the tree of fixture_tree.cpp.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";

export function parsed(treeName, vectors) {
  const r = spawnSync(process.env.VORN_BINDING_FIXTURE, [], {
    input: JSON.stringify(vectors),
    encoding: "utf8",
    env: { ...process.env, VORN_BINDING_PARSE: treeName },
  });
  assert.equal(r.status, 0, `${r.stderr}${r.error ?? ""}`);
  return JSON.parse(r.stdout);
}
