// useTitleBarDrag(): { onTitleBarMouseDown(event), onTitleBarDoubleClick() }
//   A press on the bar (not on a button, link or .title-bar-nodrag) drags the window: at once
//   without a custom caption, else 200 ms later, so that a double click (which toggles
//   maximise) never starts a drag. A release before then cancels the drag: a move begun with
//   the button up would stick to the pointer until the next click. The pending timer ends with
//   the component.
import { onBeforeUnmount } from "vue";
import { usePlatform } from "./usePlatform";
import { windowStartDragging, windowToggleMaximize } from "./useBridge";

export const DRAG_DELAY_MS = 200;

export function useTitleBarDrag() {
  const { usesCustomCaption } = usePlatform();
  let timer: ReturnType<typeof setTimeout> | undefined;

  const cancel = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    window.removeEventListener("mouseup", cancel, true);
  };

  function onTitleBarMouseDown(event: MouseEvent) {
    const target = event.target as Element | null;
    if (target?.closest?.("button, a, .title-bar-nodrag")) return;
    event.preventDefault();
    if (!usesCustomCaption) {
      void windowStartDragging();
      return;
    }
    cancel();
    window.addEventListener("mouseup", cancel, true);
    timer = setTimeout(() => {
      cancel();
      void windowStartDragging();
    }, DRAG_DELAY_MS);
  }

  function onTitleBarDoubleClick() {
    if (!usesCustomCaption) return;
    cancel();
    void windowToggleMaximize();
  }

  onBeforeUnmount(cancel);
  return { onTitleBarMouseDown, onTitleBarDoubleClick };
}
