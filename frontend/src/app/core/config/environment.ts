import { BUILD_SETTINGS } from './build-settings.generated';

/** The page's build-time record; values come from the repository's build settings. */
export interface Environment {
  /** The online service's API base: the service host followed by "/api". */
  readonly apiBase: string;
  /** The application's version. */
  readonly appVersion: string;
  readonly channel: string;
  /** The maker's download page for the application. */
  readonly downloadUrl: string;
}

export const environment: Environment = {
  apiBase: BUILD_SETTINGS.apiBase,
  appVersion: BUILD_SETTINGS.appVersion,
  channel: BUILD_SETTINGS.channel,
  downloadUrl: BUILD_SETTINGS.downloadUrl,
};

/** Build settings that are not part of `environment` but are fixed at build time too. */
export const buildLinks = {
  configUrl: BUILD_SETTINGS.remoteConfigUrl,
  supportChatUrl: BUILD_SETTINGS.supportChatUrl,
  supportEmail: BUILD_SETTINGS.supportEmail,
  sampleEmail: BUILD_SETTINGS.sampleEmail,
  chromeExtensionUrl: BUILD_SETTINGS.chromeExtensionUrl,
  firefoxExtensionUrl: BUILD_SETTINGS.firefoxExtensionUrl,
  termsOfServiceUrl: BUILD_SETTINGS.termsOfServiceUrl,
  privacyPolicyUrl: BUILD_SETTINGS.privacyPolicyUrl,
} as const;

export const analyticsSettings = {
  measurementId: BUILD_SETTINGS.analyticsMeasurementId,
  apiSecret: BUILD_SETTINGS.analyticsApiSecret,
  collectUrl: BUILD_SETTINGS.analyticsCollectUrl,
} as const;
