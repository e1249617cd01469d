import { buildLinks, environment } from './environment';

/** The remote configuration document. Every field is text; a served document may set one to null. */
export interface RemoteConfig {
  schemaVersion: string;
  generatedAt: string;
  env: string;
  apiBaseUrl: string | null;
  fallbackApiBaseUrl: string | null;
  minSupportedAppVersion: string | null;
  chromeExtensionUrl: string | null;
  firefoxExtensionUrl: string | null;
  termsOfServiceUrl: string | null;
  privacyPolicyUrl: string | null;
  /** Fields the page does not know are carried along unchanged. */
  [extra: string]: unknown;
}

export const SUPPORTED_SCHEMA_VERSION = '1.0';

export const DEFAULT_REMOTE_CONFIG: Readonly<RemoteConfig> = Object.freeze({
  schemaVersion: SUPPORTED_SCHEMA_VERSION,
  generatedAt: '',
  env: 'prod',
  apiBaseUrl: environment.apiBase,
  fallbackApiBaseUrl: environment.apiBase,
  minSupportedAppVersion: '0.0.0',
  chromeExtensionUrl: buildLinks.chromeExtensionUrl,
  firefoxExtensionUrl: buildLinks.firefoxExtensionUrl,
  termsOfServiceUrl: buildLinks.termsOfServiceUrl,
  privacyPolicyUrl: buildLinks.privacyPolicyUrl,
});

export const CONFIG_URL = buildLinks.configUrl;
export const CONFIG_FETCH_TIMEOUT_MS = 3_000;
export const CONFIG_REFRESH_INTERVAL_MS = 300_000;
export const REMOTE_CONFIG_CACHE_KEY = 'remoteConfig';
export const INSTALLATION_ID_KEY = 'installationId';

// The known fields that a document may set to null; every known field is text otherwise.
const NULLABLE_FIELDS: ReadonlySet<string> = new Set<string>([
  'apiBaseUrl',
  'fallbackApiBaseUrl',
  'minSupportedAppVersion',
  'chromeExtensionUrl',
  'firefoxExtensionUrl',
  'termsOfServiceUrl',
  'privacyPolicyUrl',
]);

function hasFieldType(key: string, value: unknown): boolean {
  return typeof value === 'string' || (value === null && NULLABLE_FIELDS.has(key));
}

/**
 * Lays the fields of `doc` over a copy of the defaults, one level deep. A known field whose
 * value has the wrong type counts as absent and keeps its default, so that no served or
 * stored value can break a reader; fields the defaults do not know are carried along.
 */
export function normalizeConfig(doc: Record<string, unknown>): RemoteConfig {
  const config: Record<string, unknown> = { ...DEFAULT_REMOTE_CONFIG, ...doc };
  for (const [key, fallback] of Object.entries(DEFAULT_REMOTE_CONFIG)) {
    if (!hasFieldType(key, config[key])) {
      config[key] = fallback;
    }
  }
  return config as RemoteConfig;
}

/** True when `doc` is an object whose `schemaVersion` is exactly the text "1.0". */
export function isAcceptedDocument(doc: unknown): doc is Record<string, unknown> {
  return (
    typeof doc === 'object' &&
    doc !== null &&
    !Array.isArray(doc) &&
    (doc as Record<string, unknown>)['schemaVersion'] === SUPPORTED_SCHEMA_VERSION
  );
}

/**
 * Reads the leading integer of a version part the way the page always has:
 * leading blanks and a sign are allowed, trailing text is ignored ("0-beta" is 0),
 * and a part without leading digits is not a number.
 */
function versionPart(part: string | undefined): number {
  return part === undefined ? 0 : parseInt(part, 10);
}

/** Below, at or above zero as version `a` is lower than, equal to or higher than `b`; NaN when undecidable. */
export function compareVersions(a: string, b: string): number {
  const pa = a.split('.');
  const pb = b.split('.');
  for (let i = 0; i < 3; i++) {
    const x = versionPart(pa[i]);
    const y = versionPart(pb[i]);
    if (x !== y) {
      return x - y;
    }
  }
  return 0;
}

/** Whether `appVersion` is still served, given the document's minimum. */
export function isVersionAccepted(appVersion: string, minimum: string | null | undefined): boolean {
  if (minimum === null || minimum === undefined || minimum === '' || minimum === '0.0.0') {
    return true;
  }
  return compareVersions(appVersion, minimum) >= 0;
}
