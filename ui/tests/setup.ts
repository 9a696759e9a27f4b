// The page-side code expects a window; in Node the global object stands in for it.
(globalThis as { window?: unknown }).window ??= globalThis;
