// What the capture scripts share: the repository's root, their command-line options and the Codex
// CLI release the connection check copies (kCodexVersion in connection_check.h).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

export function option(name) {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : undefined;
}

export function pinnedVersion() {
  const header = fs.readFileSync(path.join(root, 'src/connection/connection_check.h'), 'utf8');
  const found = header.match(/kCodexVersion = "([^"]+)"/);
  if (!found) throw new Error('kCodexVersion not found in connection_check.h');
  return found[1];
}
