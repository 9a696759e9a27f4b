// Desktop drags reach every page handler until it lets go; a failing handler does not stop the others.
import { onDragDrop, type DragDropEvent } from './index';

describe('desktop drag events', () => {
  it('reach each handler in turn until it unsubscribes', () => {
    const seen: string[] = [];
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const stopFailing = onDragDrop(() => {
      throw new Error('boom');
    });
    const stop = onDragDrop((e) => seen.push(`${e.type} ${e.paths.join(',')} ${e.position.x},${e.position.y}`));
    const event = (type: DragDropEvent['type']): DragDropEvent => ({ type, paths: ['/tmp/a b.txt'], position: { x: 10.5, y: 20 } });
    window.__frameworkDragDrop!(event('enter'));
    window.__frameworkDragDrop!(event('drop'));
    stop();
    window.__frameworkDragDrop!(event('leave'));
    stopFailing();
    expect(seen).toEqual(['enter /tmp/a b.txt 10.5,20', 'drop /tmp/a b.txt 10.5,20']);
    expect(error).toHaveBeenCalledTimes(3);
    error.mockRestore();
  });
});
