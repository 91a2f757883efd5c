import "../../styles/base.css";
import "../../styles/controls.css";
import "./main.css";
import { mountWindow } from "../../stores/WindowRoot";
import { MainPage } from "./MainPage";

mountWindow(MainPage, { lines: true });
