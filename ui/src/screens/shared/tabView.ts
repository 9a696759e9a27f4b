// What the frame hands each tab's view; the areas' views share it without importing the screens' entry.

/** The views of the three tab kinds; each gets the tab's id and whether it is the active view. */
export interface TabViewProps {
  id: string;
  tabKey: string;
  active: boolean;
}
