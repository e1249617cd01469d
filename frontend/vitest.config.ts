import { defineConfig } from 'vitest/config';

// Loaded by the Angular unit-test builder on top of its own settings. A busy
// two-core machine can take several seconds for a spec that is quick elsewhere,
// so the per-test limit leaves room beyond Vitest's 5-second default.
export default defineConfig({
  test: {
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
