// useToasts(): { info(title), success(title), warning(title), error(title) }
//   Shows a toast with the given (already translated) text at the bottom right: at most five at
//   a time, the sixth pushes the oldest out, each for 5 s with a progress bar (set on <UApp>).
//   Call it from a component's setup (it uses the kit's toast queue).
import { useToast } from "@nuxt/ui/composables";

export type ToastColor = "info" | "success" | "warning" | "error";

export function useToasts() {
  const toast = useToast();
  const show = (color: ToastColor) => (title: string) => {
    toast.add({ title, color });
  };
  return { info: show("info"), success: show("success"), warning: show("warning"), error: show("error") };
}
