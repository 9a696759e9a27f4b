// The page-side code expects a window; in Node the global object stands in for it.
(globalThis as { window?: unknown }).window ??= globalThis;

// Components are rendered inside act(); layout observers have nothing to observe in Node.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
(globalThis as { ResizeObserver?: unknown }).ResizeObserver ??= class {
  observe() {}
  disconnect() {}
};
// Frames in Node: a timer of one frame's length.
(globalThis as { requestAnimationFrame?: unknown }).requestAnimationFrame ??= (draw: (now: number) => void) =>
  setTimeout(() => draw(performance.now()), 16);
(globalThis as { cancelAnimationFrame?: unknown }).cancelAnimationFrame ??= (id: ReturnType<typeof setTimeout>) => clearTimeout(id);
