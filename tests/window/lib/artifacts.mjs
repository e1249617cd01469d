// Where tests keep what a person should be able to look at afterwards (screenshots).
import { mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export function artifactsDir() {
  const dir = join(
    process.env.KESTRILO_ARTIFACTS || join(tmpdir(), 'kestrilo-artifacts'),
    'window',
  );
  mkdirSync(dir, { recursive: true });
  return dir;
}

export function keepArtifact(name, bytes) {
  const path = join(artifactsDir(), name);
  writeFileSync(path, bytes);
  return path;
}

/** Width and height of a PNG, read from its header. */
export function pngSize(bytes) {
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (bytes.length < 24 || !bytes.subarray(0, 8).equals(signature)) throw new Error('not a PNG');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}
