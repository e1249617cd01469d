import { ChangeDetectionStrategy, Component } from '@angular/core';

import { buildLinks } from '../../core/config/environment';
import { ButtonComponent } from '../../shared/components/button/button.component';
import { openUrl } from '../../shell';
import { FaqItemComponent } from './faq-item.component';

export interface FaqEntry {
  question: string;
  answer: string;
}

/** The FAQ: an accordion of fixed questions, at most one open, and the support chat link. */
@Component({
  selector: 'app-faq',
  imports: [FaqItemComponent, ButtonComponent],
  templateUrl: './faq.component.html',
  styleUrl: './faq.component.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class FaqComponent {
  protected readonly title = 'Frequently Asked Questions';
  protected readonly idPrefix = 'faq';
  protected openIndex: number | null = 0;
  protected readonly faqs: readonly FaqEntry[] = [
    {
      question: 'How do I use it?',
      answer: 'Paste your proxy list, click Start Check, and review the results.',
    },
    {
      question: 'What is Risk score?',
      answer:
        'The Risk score indicates the likelihood of a proxy being unreliable or unsafe. A higher score suggests a greater risk of issues such as connection failures or security vulnerabilities.',
    },
    {
      question: 'Why do I get an error after checking the proxy?',
      answer:
        'This may happen due to incorrect proxy settings, network connectivity issues, or because a VPN is enabled on your device.',
    },
  ];

  toggleItem(index: number): void {
    this.openIndex = this.openIndex === index ? null : index;
  }

  openAskQuestion(): void {
    // The page stays as it is whether or not the opener succeeds.
    openUrl(buildLinks.supportChatUrl).catch((e: unknown) =>
      console.error('Failed to open support chat:', e),
    );
  }
}
