// The records the server functions take and answer, in their JSON forms, with their readers.

import { type Decoder, boolean, float, list, nullable, oneOf, optional, record, required, text, uuid } from "./decode";

export interface Hobby {
  id: string;
  name: string;
}
export interface GeoPoint {
  lat: number;
  lng: number;
}
export interface ResolvedLocation {
  point: GeoPoint;
  address: string;
}
export interface RootListingSummary {
  id: string;
  title: string;
}
export interface UserHobbyTagSummary {
  id: string;
  name: string;
}
export interface PostTypeSummary {
  code: string;
  name: string;
}
export interface OwnHobby {
  hobby: string;
  language_code: string;
}
export type HobbyChoice = { HobbyId: string } | { OwnHobby: OwnHobby };
export type TitleOrParent = { Title: string } | { ParentPost: RootListingSummary };
export type DescribeTag = { New: string } | { Existing: UserHobbyTagSummary };
export interface DescribeStep {
  title_or_parent: TitleOrParent;
  offer: string;
  post_type_code: string;
  tags: DescribeTag[];
}
export interface Coordinates {
  latitude: number;
  longitude: number;
}
export interface LocationStep {
  coordinates: Coordinates;
  country_code: string;
  region: string | null;
  city: string | null;
}
export interface StepSession {
  hobby: HobbyChoice;
  describe: DescribeStep | null;
  location: LocationStep | null;
}
// A session that went out, as it was published.
export interface PublishedSession {
  Published: StepSession;
}
// What get_add_offer_session finds: the session being filled in, or the published one.
export type WizardSession = StepSession | PublishedSession;
// A submit's answer: the session as published; `now`: this call published it (false: an
// earlier one did); `image`: this call's picture went out with it.
export interface SubmitOutcome {
  session: StepSession;
  now: boolean;
  image: boolean;
}
export type UpdateCommand =
  | { Hobby: HobbyChoice }
  | { Describe: DescribeStep }
  | { Location: { coordinates: Coordinates; language_code: string } };

const none = () => null;

export const hobby: Decoder<Hobby> = record<Hobby>({ id: required(text), name: required(text) });
export const geoPoint: Decoder<GeoPoint> = record<GeoPoint>({ lat: required(float), lng: required(float) });
export const resolvedLocation: Decoder<ResolvedLocation> = record<ResolvedLocation>({
  point: required(geoPoint),
  address: required(text),
});
export const rootListingSummary: Decoder<RootListingSummary> = record<RootListingSummary>({
  id: required(uuid),
  title: required(text),
});
export const userHobbyTagSummary: Decoder<UserHobbyTagSummary> = record<UserHobbyTagSummary>({
  id: required(uuid),
  name: required(text),
});
export const postTypeSummary: Decoder<PostTypeSummary> = record<PostTypeSummary>({
  code: required(text),
  name: required(text),
});
export const hobbyChoice: Decoder<HobbyChoice> = oneOf<{ HobbyId: string; OwnHobby: OwnHobby }>({
  HobbyId: text,
  OwnHobby: record<OwnHobby>({ hobby: required(text), language_code: required(text) }),
});
const titleOrParent: Decoder<TitleOrParent> = oneOf<{ Title: string; ParentPost: RootListingSummary }>({
  Title: text,
  ParentPost: rootListingSummary,
});
const describeTag: Decoder<DescribeTag> = oneOf<{ New: string; Existing: UserHobbyTagSummary }>({
  New: text,
  Existing: userHobbyTagSummary,
});
export const describeStep: Decoder<DescribeStep> = record<DescribeStep>({
  title_or_parent: required(titleOrParent),
  offer: required(text),
  post_type_code: required(text),
  tags: optional(list(describeTag), () => []),
});
const coordinates: Decoder<Coordinates> = record<Coordinates>({
  latitude: required(float),
  longitude: required(float),
});
export const locationStep: Decoder<LocationStep> = record<LocationStep>({
  coordinates: required(coordinates),
  country_code: required(text),
  region: optional(nullable(text), none),
  city: optional(nullable(text), none),
});
export const stepSession: Decoder<StepSession> = record<StepSession>({
  hobby: required(hobbyChoice),
  describe: optional(nullable(describeStep), none),
  location: optional(nullable(locationStep), none),
});
export const publishedSession: Decoder<PublishedSession> = record<PublishedSession>({ Published: required(stepSession) });
export const wizardSession: Decoder<WizardSession> = (value, path) =>
  typeof value === "object" && value !== null && "Published" in value ? publishedSession(value, path) : stepSession(value, path);
export const submitOutcome: Decoder<SubmitOutcome> = record<SubmitOutcome>({
  session: required(stepSession),
  now: required(boolean),
  image: required(boolean),
});
