import { Component, type ReactNode } from 'react';

/**
 * Around a part the page loads on demand: if its script cannot be loaded,
 * that part stays away and the rest of the page keeps working.
 */
export class LoadGuard extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    console.error('Failed to load a part of the page:', error);
  }

  render() {
    return this.state.failed ? null : this.props.children;
  }
}
