// The screens' periodic loader: only the latest run counts; ticks pause while the window is hidden.
import { useCallback, useEffect, useRef, useState } from 'react';

export interface Polling<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  reload: () => void;
}

export function usePolling<T>(
  loader: () => Promise<T>,
  dependencies: unknown[],
  options: { every?: number; active?: boolean } = {},
): Polling<T> {
  const { every, active = true } = options;
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(false);
  const latestLoader = useRef(loader);
  latestLoader.current = loader;
  const sequence = useRef(0);

  const run = useCallback(() => {
    const mine = ++sequence.current;
    setLoading(true);
    latestLoader.current().then(
      (answer) => {
        if (mine !== sequence.current) return;
        setData(answer);
        setError(null);
        setLoading(false);
      },
      (failure) => {
        if (mine !== sequence.current) return;
        setError(failure);
        setLoading(false);
      },
    );
  }, []);

  useEffect(() => {
    if (!active) return;
    run();
    const timer = every
      ? setInterval(() => {
          if (!document.hidden) run();
        }, every)
      : undefined;
    // A load still on its way when the screen is left is dropped, periodic or not.
    return () => {
      clearInterval(timer);
      sequence.current += 1;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the caller's dependency list, which the rule cannot read through the spread
  }, [run, active, every, ...dependencies]);

  useEffect(() => () => void (sequence.current += 1), []);

  return { data, error, loading, reload: run };
}
