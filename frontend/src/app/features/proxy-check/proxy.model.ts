import { isRecord } from '../../core/http/json';
import { CheckProtocol } from '../../shell';

/** The protocols the page can check with. */
export type ProxyProtocol = CheckProtocol;

/** One accepted input line, in the form the native check receives it. */
export interface ParsedProxy {
  proxy: string;
  isValid: boolean;
}

/** The outcome of one proxy's check, as the native side writes it. */
export interface ProxyResult {
  proxyUrl: string;
  ipLeakingError: boolean;
  ip?: string;
  score?: number;
  quality?: string;
  country?: string;
  countryCode?: string;
  city?: string;
  timezone?: string;
  sessionId: string;
  error: boolean;
  [key: string]: unknown;
}

/** One proxy line as the native side parsed it, with its result once checked. */
export interface ProxyInfo {
  uri: string;
  type: string;
  host: string;
  port: string;
  username?: string;
  password?: string;
  valid: boolean;
  session_id?: string;
  res?: ProxyResult;
  [key: string]: unknown;
}

export type QualityLevel = 'none' | 'high' | 'medium' | 'low';

/** The summary figures over one result list. */
export interface ProxyStatistics {
  avsuccRate: string | null;
  avQualityLevel: QualityLevel;
  avScore: number;
}

/**
 * The result of an entry, or undefined when it has none. Entries arrive as any JSON value
 * (from the service through the native side, or from the stored page state): one that is not
 * an object, or whose `res` is not one, counts as an entry without a result.
 */
export function resultOf(entry: unknown): ProxyResult | undefined {
  return isRecord(entry) && isRecord(entry['res']) ? (entry['res'] as ProxyResult) : undefined;
}
