import { lazy, Suspense } from 'react';
import { render, screen, waitFor } from '@testing-library/react';
import { expect, it, vi } from 'vitest';
import { LoadGuard } from './LoadGuard';

it('keeps the rest of the page when a part loaded on demand cannot be fetched', async () => {
  const log = vi.spyOn(console, 'error').mockImplementation(() => {});
  const Missing = lazy(() => Promise.reject(new TypeError('Importing a module script failed.')));
  render(
    <div>
      <p>panels</p>
      <LoadGuard>
        <Suspense fallback={<p>loading</p>}>
          <Missing />
        </Suspense>
      </LoadGuard>
    </div>,
  );
  await waitFor(() => expect(screen.queryByText('loading')).toBeNull());
  expect(screen.getByText('panels')).toBeInTheDocument();
  expect(log).toHaveBeenCalledWith('Failed to load a part of the page:', expect.any(TypeError));
});
