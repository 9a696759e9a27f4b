// The user's own connections: the host view and the tools.
import type { TabViewProps } from '..';
import { useTexts } from '../../texts';

export function ToolsScreen() {
  const { t } = useTexts();
  return (
    <section className="screen" data-view="tools">
      <h1 className="screen-title">{t.tools}</h1>
    </section>
  );
}

export function HostView({ tabKey }: TabViewProps) {
  return <section className="screen" data-view={tabKey} />;
}
