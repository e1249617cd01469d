import { Injectable } from '@angular/core';

import { analyticsSettings } from '../config/environment';

/** The current analytics session as stored under "ga_session_data". */
export interface AnalyticsSession {
  ga_session_id: string;
  ga_session_number: number;
  session_start: number;
}

export const GA_SESSION_TIMEOUT_MS = 1_800_000;
export const GA_CLIENT_ID_KEY = 'ga_client_id';
export const GA_SESSION_DATA_KEY = 'ga_session_data';
export const GA_SESSION_NUMBER_KEY = 'ga_session_number';

export interface AnalyticsSettings {
  measurementId: string;
  apiSecret: string;
  collectUrl: string;
}

/**
 * Usage events straight to the Measurement Protocol, with an anonymous client
 * id and a 30-minute session kept in local storage. Sent at once, never queued
 * or retried; failures only reach the console. Without a configured
 * measurement id and API secret nothing is sent at all.
 */
@Injectable({ providedIn: 'root' })
export class AnalyticsService {
  /** Replaceable for tests; the build settings otherwise. */
  settings: AnalyticsSettings = { ...analyticsSettings };

  trackAppOpen(): Promise<void> {
    return this.sendEvent('popup_opened');
  }

  trackButtonEvent(eventName: string): Promise<void> {
    return this.sendEvent(eventName);
  }

  async sendEvent(eventName: string, params: Record<string, unknown> = {}): Promise<void> {
    const { measurementId, apiSecret, collectUrl } = this.settings;
    if (!measurementId || !apiSecret) {
      return;
    }
    const clientId = this.getClientId();
    const session = this.getSessionData();
    const body = {
      client_id: clientId,
      user_id: clientId,
      user_properties: { platform: { value: 'addon' } },
      events: [
        {
          name: eventName,
          params: {
            ...params,
            ga_session_id: session.ga_session_id,
            ga_session_number: session.ga_session_number,
            engagement_time_msec: 100,
            os_type: navigator.platform,
            method: 'app',
          },
        },
      ],
    };
    const url =
      `${collectUrl}?measurement_id=${encodeURIComponent(measurementId)}` +
      `&api_secret=${encodeURIComponent(apiSecret)}`;
    try {
      const response = await fetch(url, { method: 'POST', body: JSON.stringify(body) });
      if (!response.ok) {
        console.error('Failed to send GA4 analytics event:', response.statusText);
      }
    } catch (e) {
      console.error('Error sending GA4 analytics event:', e);
    }
  }

  getClientId(): string {
    let clientId = localStorage.getItem(GA_CLIENT_ID_KEY);
    if (!clientId) {
      clientId = this.generateUUID();
      localStorage.setItem(GA_CLIENT_ID_KEY, clientId);
    }
    return clientId;
  }

  getSessionData(): AnalyticsSession {
    const now = Date.now();
    const stored = this.readSession();
    if (stored && now - stored.session_start <= GA_SESSION_TIMEOUT_MS) {
      return stored;
    }
    const number = (parseInt(localStorage.getItem(GA_SESSION_NUMBER_KEY) ?? '', 10) || 0) + 1;
    const session: AnalyticsSession = {
      ga_session_id: String(now),
      ga_session_number: number,
      session_start: now,
    };
    localStorage.setItem(GA_SESSION_DATA_KEY, JSON.stringify(session));
    localStorage.setItem(GA_SESSION_NUMBER_KEY, String(number));
    return session;
  }

  generateUUID(): string {
    return 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, (c) => {
      const r = Math.floor(Math.random() * 16);
      return (c === 'x' ? r : (r & 0x3) | 0x8).toString(16);
    });
  }

  private readSession(): AnalyticsSession | null {
    const raw = localStorage.getItem(GA_SESSION_DATA_KEY);
    if (!raw) {
      return null;
    }
    try {
      return JSON.parse(raw) as AnalyticsSession;
    } catch (e) {
      console.error('Error parsing session data:', e);
      return null;
    }
  }
}
