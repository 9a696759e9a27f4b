// The frame around the screens: sidebar, tab bar, views kept mounted, and the window-wide shortcuts.
import { FolderTree, Gamepad2, Server, SquareTerminal, X } from 'lucide-react';
import { Suspense, useEffect, useState, type ReactNode } from 'react';
import { classNames } from '../components/classNames';
import { modalDialogOpen } from '../components/Dialog';
import { TabKeyContext } from '../components/tabKey';
import { ViewBoundary } from '../components/ViewBoundary';
import { HomeScreen, HostView, InstanceView, MachineView, SettingsScreen, ToolsScreen } from '../screens';
import { UpdateBanner } from '../screens/home/UpdateBanner';
import { TransfersPanel } from '../screens/shared/files/TransfersPanel';
import { appState, useAppState, type Tab } from '../state/store';
import { activate, requestTabClose } from '../state/tabs';
import { useTexts } from '../texts';
import { frameKeyAction } from './keys';
import { Sidebar } from './Sidebar';

function insideTerminal(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest('.xterm, [data-terminal]') !== null;
}

function selectableTarget(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest('input, textarea, .selectable') !== null;
}

let firstScreenMarked = false;

// The first view drawn after start, as "first-screen" in the page's performance timeline (what a start waits for).
function FirstScreenMark() {
  useEffect(() => {
    if (firstScreenMarked) return;
    firstScreenMarked = true;
    requestAnimationFrame(() => setTimeout(() => performance.mark('first-screen')));
  }, []);
  return null;
}

export function ViewPane({ active, children }: { active: boolean; children: ReactNode }) {
  return (
    <div className="view-pane" hidden={!active}>
      <ViewBoundary>
        <Suspense fallback={null}>
          {children}
          {active && <FirstScreenMark />}
        </Suspense>
      </ViewBoundary>
    </div>
  );
}

function TabIcon({ tab }: { tab: Tab }) {
  const ftp = useAppState((s) => tab.kind === 'host' && s.hosts.find((h) => h.id === tab.id)?.protocol === 'ftp');
  if (tab.kind === 'instance') return <Gamepad2 size={15} />;
  if (tab.kind === 'machine') return <Server size={15} />;
  return ftp ? <FolderTree size={15} /> : <SquareTerminal size={15} />;
}

export function TabBar() {
  const { t } = useTexts();
  const tabs = useAppState((s) => s.tabs);
  const active = useAppState((s) => s.active);
  return (
    <div className="tab-bar" role="tablist">
      {tabs.map((tab) => (
        <div
          key={tab.key}
          role="tab"
          aria-selected={tab.key === active}
          className={classNames('tab-entry', tab.key === active && 'active')}
          onClick={() => activate(tab.key)}
          onAuxClick={(e) => {
            if (e.button === 1) void requestTabClose(tab.key);
          }}
          onMouseDown={(e) => {
            if (e.button === 1) e.preventDefault();
          }}
        >
          <TabIcon tab={tab} />
          <span className="tab-title">{tab.title}</span>
          <button
            type="button"
            className="tab-close"
            aria-label={`${t.closeTab}: ${tab.title}`}
            title={t.closeTab}
            onClick={(e) => {
              e.stopPropagation();
              void requestTabClose(tab.key);
            }}
          >
            <X size={13} />
          </button>
        </div>
      ))}
    </div>
  );
}

function useFrameListeners(): void {
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      const action = frameKeyAction(
        {
          key: e.key,
          ctrlKey: e.ctrlKey,
          shiftKey: e.shiftKey,
          altKey: e.altKey,
          fromTerminal: insideTerminal(e.target),
          behindModal: modalDialogOpen(),
        },
        appState(),
      );
      if (!action) return;
      e.preventDefault();
      e.stopPropagation();
      if (action.kind === 'activate') activate(action.view);
      else void requestTabClose(action.key);
    };
    const menu = (e: MouseEvent) => {
      if (!selectableTarget(e.target)) e.preventDefault();
    };
    window.addEventListener('keydown', key);
    window.addEventListener('contextmenu', menu);
    return () => {
      window.removeEventListener('keydown', key);
      window.removeEventListener('contextmenu', menu);
    };
  }, []);
}

function TabView({ tab, active }: { tab: Tab; active: boolean }) {
  const props = { id: tab.id, tabKey: tab.key, active };
  const View = tab.kind === 'instance' ? InstanceView : tab.kind === 'machine' ? MachineView : HostView;
  return (
    <TabKeyContext.Provider value={tab.key}>
      <View {...props} />
    </TabKeyContext.Provider>
  );
}

const FIXED_VIEWS = ['home', 'tools', 'settings'];

// The fixed views that have been shown: each mounts when first shown and then stays, so a start draws only its first
// view.
function useShownViews(active: string): ReadonlySet<string> {
  const [shown, setShown] = useState<ReadonlySet<string>>(() => new Set([active]));
  if (FIXED_VIEWS.includes(active) && !shown.has(active)) {
    const next = new Set(shown).add(active);
    setShown(next);
    return next;
  }
  return shown;
}

export function AppFrame() {
  const tabs = useAppState((s) => s.tabs);
  const active = useAppState((s) => s.active);
  const shown = useShownViews(active);
  useFrameListeners();
  return (
    <div className="app-frame">
      <Sidebar />
      <main className="frame-main">
        <UpdateBanner />
        {tabs.length > 0 && <TabBar />}
        <div className="view-area">
          <ViewPane active={active === 'home'}>{shown.has('home') && <HomeScreen />}</ViewPane>
          <ViewPane active={active === 'tools'}>{shown.has('tools') && <ToolsScreen />}</ViewPane>
          <ViewPane active={active === 'settings'}>{shown.has('settings') && <SettingsScreen />}</ViewPane>
          {tabs.map((tab) => (
            <ViewPane key={tab.key} active={active === tab.key}>
              <TabView tab={tab} active={active === tab.key} />
            </ViewPane>
          ))}
        </div>
        <TransfersPanel />
      </main>
    </div>
  );
}
