// What the SDK tests expect of a refused call: the SDK's McpError with the
// server's code and message.
import assert from 'node:assert/strict';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

export async function rejectsWith(promise, code, message) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof McpError, String(e));
    assert.equal(e.code, code);
    assert.equal(e.message, `MCP error ${code}: ${message}`);
    return true;
  });
}
