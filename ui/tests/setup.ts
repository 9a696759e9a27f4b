// The page-side code expects a window; in Node the global object stands in for it.
(globalThis as { window?: unknown }).window ??= globalThis;

// Components are rendered inside act(); layout observers have nothing to observe in Node.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
(globalThis as { ResizeObserver?: unknown }).ResizeObserver ??= class {
  observe() {}
  disconnect() {}
};
