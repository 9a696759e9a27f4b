// Where a scrolled list stands: its scroll offset and visible height, measured at most once per frame.
import { useEffect, useState, type RefObject } from 'react';

export function useScrollWindow(scroller: RefObject<HTMLDivElement | null>): { top: number; height: number } {
  const [place, setPlace] = useState({ top: 0, height: 800 });
  useEffect(() => {
    const list = scroller.current;
    if (!list) return;
    let frame = 0;
    const measure = () => {
      frame = 0;
      setPlace((p) => (p.top === list.scrollTop && p.height === list.clientHeight ? p : { top: list.scrollTop, height: list.clientHeight }));
    };
    const later = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    measure();
    list.addEventListener('scroll', later, { passive: true });
    const resize = new ResizeObserver(later);
    resize.observe(list);
    return () => {
      cancelAnimationFrame(frame);
      list.removeEventListener('scroll', later);
      resize.disconnect();
    };
  }, [scroller]);
  return place;
}

export interface RowsInSight {
  first: number;
  /** Past the last row to draw. */
  end: number;
  /** The height of the rows left out above and below. */
  above: number;
  below: number;
}

/** Which rows of a list of rows of these heights lie in sight at this scroll place, with `spare` more on each side. */
export function rowsInSight(heights: number[], place: { top: number; height: number }, spare: number): RowsInSight {
  let first = 0;
  let above = 0;
  while (first < heights.length && above + heights[first] <= place.top) above += heights[first++];
  let end = first;
  let bottom = above;
  while (end < heights.length && bottom < place.top + place.height) bottom += heights[end++];
  const from = Math.max(0, first - spare);
  const to = Math.min(heights.length, end + spare);
  for (let i = from; i < first; i++) above -= heights[i];
  let below = 0;
  for (let i = to; i < heights.length; i++) below += heights[i];
  return { first: from, end: to, above, below };
}
