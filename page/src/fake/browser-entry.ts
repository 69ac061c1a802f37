// Bundled on its own by the browser tests and injected before the built page
// loads, so the production bundle runs against the fake over the real transport.
import { FakeNative, type FakeOptions } from './native';

declare global {
  interface Window {
    quarnelFakeOptions?: FakeOptions;
    quarnelFake?: FakeNative;
  }
}

window.quarnelFake = new FakeNative(window.quarnelFakeOptions).install();
