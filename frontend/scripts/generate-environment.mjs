// Writes src/app/core/config/build-settings.generated.ts from the repository's
// build-settings.json before every build and test run. The analytics API secret
// is read from the environment variable that build-settings.json names, so it
// never lands in the repository; the generated file is ignored by git.
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const settingsPath = resolve(here, '../../build-settings.json');
const outPath = resolve(here, '../src/app/core/config/build-settings.generated.ts');

const settings = JSON.parse(readFileSync(settingsPath, 'utf8'));

function text(key, fallback = '') {
  const value = settings[key];
  return typeof value === 'string' ? value : fallback;
}

const secretVar = text('analyticsApiSecretEnv');
const generated = {
  appVersion: text('version'),
  channel: text('channel', 'stable'),
  serviceHost: text('serviceHost'),
  apiBase: text('apiBaseUrl'),
  remoteConfigUrl: text('remoteConfigUrl'),
  downloadUrl: text('downloadUrl'),
  supportChatUrl: text('supportChatUrl'),
  supportEmail: text('supportEmail'),
  sampleEmail: text('sampleEmail'),
  chromeExtensionUrl: text('chromeExtensionUrl'),
  firefoxExtensionUrl: text('firefoxExtensionUrl'),
  termsOfServiceUrl: text('termsUrl'),
  privacyPolicyUrl: text('privacyUrl'),
  analyticsMeasurementId: text('analyticsMeasurementId'),
  analyticsApiSecret: secretVar ? (process.env[secretVar] ?? '') : '',
  analyticsCollectUrl: text('analyticsCollectUrl', 'https://www.google-analytics.com/mp/collect'),
};

const body =
  '// Generated from build-settings.json by scripts/generate-environment.mjs. Do not edit.\n' +
  `export const BUILD_SETTINGS = ${JSON.stringify(generated, null, 2)};\n`;

// Rewrite only on change so watch builds do not loop.
if (!existsSync(outPath) || readFileSync(outPath, 'utf8') !== body) {
  writeFileSync(outPath, body);
}
