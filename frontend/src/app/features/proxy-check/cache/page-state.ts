import { isRecord } from '../../../core/http/json';
import { ParsedProxy, ProxyInfo, ProxyStatistics, QualityLevel } from '../proxy.model';

/** Everything the proxy page needs to come back as it was left. */
export interface ProxyPageState {
  results: ProxyInfo[];
  isCheckRunning: boolean;
  isCheckFinished: boolean;
  proxyList: ParsedProxy[];
  proxyInput: string;
  proxyStatistics: ProxyStatistics;
  [field: string]: unknown;
}

export const DEFAULT_CACHE_STATE: Readonly<ProxyPageState> = Object.freeze<ProxyPageState>({
  results: [],
  isCheckRunning: false,
  isCheckFinished: false,
  proxyList: [],
  proxyInput: '',
  proxyStatistics: { avsuccRate: null, avQualityLevel: 'none', avScore: 0 },
});

export function defaultState(): ProxyPageState {
  return {
    ...DEFAULT_CACHE_STATE,
    results: [],
    proxyList: [],
    proxyStatistics: { ...DEFAULT_CACHE_STATE.proxyStatistics },
  };
}

const QUALITY_LEVELS: readonly unknown[] = [
  'none',
  'high',
  'medium',
  'low',
] satisfies QualityLevel[];

function isParsedProxy(item: unknown): item is ParsedProxy {
  return isRecord(item) && typeof item['proxy'] === 'string';
}

/** A stored `proxyStatistics` replaces the default whole; its fields of the wrong type are left out. */
function readStatistics(stored: unknown): ProxyStatistics {
  if (!isRecord(stored)) {
    return { ...DEFAULT_CACHE_STATE.proxyStatistics };
  }
  const statistics = { ...stored };
  if (!(typeof statistics['avsuccRate'] === 'string' || statistics['avsuccRate'] === null)) {
    delete statistics['avsuccRate'];
  }
  if (!QUALITY_LEVELS.includes(statistics['avQualityLevel'])) {
    delete statistics['avQualityLevel'];
  }
  if (typeof statistics['avScore'] !== 'number') {
    delete statistics['avScore'];
  }
  return statistics as unknown as ProxyStatistics;
}

/**
 * The state to start from, given the parsed stored record: the defaults with every stored
 * field laid over them. A known field whose stored value has the wrong type counts as
 * missing and keeps its default, so that no stored value can keep the page from drawing;
 * fields the record does not know are kept. Result entries are taken as they are: the page
 * reads each of their values by type when it draws them.
 */
export function readPageState(stored: unknown): ProxyPageState {
  const defaults = defaultState();
  if (!isRecord(stored)) {
    return defaults;
  }
  const state: ProxyPageState = { ...defaults, ...stored } as ProxyPageState;
  if (!Array.isArray(state.results)) {
    state.results = defaults.results;
  }
  state.proxyList = Array.isArray(state.proxyList)
    ? state.proxyList.filter(isParsedProxy)
    : defaults.proxyList;
  for (const flag of ['isCheckRunning', 'isCheckFinished'] as const) {
    if (typeof state[flag] !== 'boolean') {
      state[flag] = false;
    }
  }
  if (typeof state.proxyInput !== 'string') {
    state.proxyInput = defaults.proxyInput;
  }
  if ('proxyStatistics' in stored) {
    state.proxyStatistics = readStatistics(stored['proxyStatistics']);
  }
  return state;
}
